"""The listener inside the test's own process: requests made while the loop's thread holds
the GIL (from its log calls) are answered all the same, since the listener never takes it; a
webhook cuts the loop's wait short through the doorbell, off the main thread too, with no
signal handler installed; the thread and its descriptors are gone when the loop ends."""

import asyncio
import os
import re
import signal
import socket
import threading

import pytest

import shipwarden
from entry_support import WAIT, run_scripted_loop
from http_support import SECRET, Answer, push_event, read_all, sign

HEAD = "d" * 40
HOUR = 3600


def request(port, raw):
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(raw)
        return Answer(read_all(s))


def get(port, path):
    return request(port, f"GET {path} HTTP/1.1\r\n\r\n".encode())


def webhook(port, body):
    return request(port, b"POST /webhook HTTP/1.1\r\nX-Hub-Signature-256: " + sign(body).encode()
                   + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


class Stop(BaseException):
    pass


@pytest.fixture
def loop_with_http(opt_in, tmp_path, monkeypatch):
    secret = tmp_path / "secret"
    secret.write_text(SECRET)
    settings = dict(QUOLVAT_AUTO_DEPLOY_HTTP="127.0.0.1:0",
                    QUOLVAT_AUTO_DEPLOY_WEBHOOK_SECRET_FILE=str(secret))
    opt_in(**settings)

    def run(on_log, checks, **more):
        if more:
            opt_in(**settings, **more)
        lines = []
        seen = []

        def log(msg):
            lines.append(msg)
            if m := re.match(r"HTTP listener on 127\.0\.0\.1:(\d+): ", msg):
                run.port = int(m.group(1))
            on_log(msg)

        def get_remote_head(repo, branch):
            seen.append(1)
            if len(seen) > checks:
                raise Stop  # once the checks asked for are done
            return HEAD

        with pytest.raises(Stop):
            run_scripted_loop(monkeypatch, log, get_remote_head, HOUR, HEAD)
        return lines

    return run


def threads():
    return len(os.listdir("/proc/self/task"))


def test_a_webhook_answered_under_the_gil_cuts_the_wait_short(loop_with_http):
    answers = {}
    before = threads()

    def on_log(msg):
        # The loop's thread holds the GIL here, and blocks in these requests.
        if msg.startswith("HTTP listener on "):
            answers["during"] = threads()
            answers["health"] = get(loop_with_http.port, "/healthz").status
            answers["metrics"] = get(loop_with_http.port, "/metrics").status
            answers["webhook"] = webhook(loop_with_http.port, push_event()).status

    lines = loop_with_http(on_log, checks=0)
    assert answers == {"during": before + 1, "health": 200, "metrics": 200, "webhook": 202}
    assert lines[3:] == ["Push received by webhook, checking now", "Checking for updates..."]
    # No SIGUSR1 handler came with it: that is the status file's check-now.
    assert signal.getsignal(signal.SIGUSR1) == signal.SIG_DFL
    # The listener ended with the loop.
    assert threads() == before
    with pytest.raises(OSError):
        get(loop_with_http.port, "/healthz")


def test_with_the_status_file_both_the_signal_and_the_webhook_cut_waits_short(loop_with_http,
                                                                               tmp_path):
    seen = []

    def on_log(msg):
        if msg.startswith("HTTP listener on "):
            seen.append(signal.getsignal(signal.SIGUSR1))
            os.kill(os.getpid(), signal.SIGUSR1)
        elif msg == "Check requested, checking now":
            assert webhook(loop_with_http.port, push_event()).status == 202

    lines = loop_with_http(on_log, checks=1,
                           QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(tmp_path / "status.json"))
    assert seen and seen[0] != signal.SIG_DFL  # check-now's handler, from the status file
    assert lines[3:] == ["Check requested, checking now", "Checking for updates...",
                         "No new commits (HEAD=dddddddd)", "Push received by webhook, checking now",
                         "Checking for updates..."]


def test_off_the_main_thread_webhooks_still_cut_waits_short(loop_with_http):
    outcome = []

    def on_log(msg):
        if msg.startswith("HTTP listener on "):
            outcome.append(webhook(loop_with_http.port, push_event()).status)

    def run():
        outcome.append(loop_with_http(on_log, checks=0))

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(WAIT)
    status, lines = outcome
    assert status == 202
    assert "Push received by webhook, checking now" in lines


def eventfds():
    fds = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") == "anon_inode:[eventfd]":
                fds.add(int(name))
        except OSError:
            pass
    return fds


def test_a_cancelled_wait_leaves_no_reader_behind(loop_with_http, monkeypatch):
    # A host's own loop goes on after the watcher's task: no reader may stay registered for
    # the doorbell, whose descriptor is closed and whose number the process may reuse.
    seen = {}

    def log(msg):
        if msg.startswith("HTTP listener on "):
            seen["fds"] = eventfds()
            asyncio.get_running_loop().call_later(0.1, asyncio.current_task().cancel)

    monkeypatch.setattr(shipwarden, "log", log)
    monkeypatch.setattr(shipwarden, "get_local_head", lambda repo: HEAD)

    async def host():
        assert await shipwarden.watch_loop("/srv/app", "main", HOUR) is None
        loop = asyncio.get_running_loop()
        return [fd for fd in seen["fds"] if loop.remove_reader(fd)]

    assert asyncio.run(host()) == []
    assert seen["fds"] and not (seen["fds"] & eventfds())


@pytest.mark.parametrize("head, shown", [(HEAD, HEAD), ("e" * 129, ""), ("\udcff" * 40, "")],
                         ids=["commit id", "too long", "not UTF-8"])
def test_metrics_show_a_head_only_as_the_text_git_prints(opt_in, monkeypatch, head, shown):
    # A rebound query may return anything: what is no commit id's text is shown as unknown,
    # while the status document keeps it as it came.
    opt_in(QUOLVAT_AUTO_DEPLOY_HTTP="127.0.0.1:0")
    port, metrics, checks = [], [], []

    def log(msg):
        if m := re.match(r"HTTP listener on 127\.0\.0\.1:(\d+): ", msg):
            port.append(int(m.group(1)))
        if msg == "Checking for updates..." and checks:  # the second check: the first is seen
            metrics.append(get(port[0], "/metrics").body.decode())

    def get_remote_head(repo, branch):
        checks.append(1)
        if len(checks) > 1:
            raise Stop
        return head

    with pytest.raises(Stop):
        run_scripted_loop(monkeypatch, log, get_remote_head, 0, head)
    heads = [line for line in metrics[0].splitlines() if line.startswith("shipwarden_heads_info")]
    assert heads == [f'shipwarden_heads_info{{branch="main",local="{shown}",remote="{shown}"}} 1']
