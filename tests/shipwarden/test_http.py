"""The watcher over HTTP (QUOLVAT_AUTO_DEPLOY_HTTP), with real watcher children on loopback:
off unless set; the endpoints; probes by the status command's rules, answered while git
blocks the loop; metrics in the exposition format; the signed webhook and its doorbell; the
setting's forms and a port that cannot be bound."""

import json
import math
import os
import socket
import subprocess
import sys
import time

import pytest

import shipwarden
from entry_support import WAIT, WATCHER_ARGV, Child, watcher_env
from http_support import SECRET, Answer, Watcher, push_event, read_all, sign
from kit import until
from opt_in_support import store_settings

STATUS_COMMAND = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "scripts", "shipwarden-status")
CHECK = "Checking for updates..."
RUNG = "Push received by webhook, checking now"


def up_to_date(w):
    w.wait_for("No new commits")


# ---- off by default ----------------------------------------------------------------------

def test_without_the_setting_there_is_no_listener_and_no_thread(repos):
    env = dict(watcher_env(repos.work), QUOLVAT_AUTO_DEPLOY_INTERVAL="600")
    with Child(WATCHER_ARGV, env) as plain:
        plain.wait_for("Current HEAD: ")
        plain_threads = len(os.listdir(f"/proc/{plain.proc.pid}/task"))
    with Watcher(repos.work, QUOLVAT_AUTO_DEPLOY_INTERVAL="600") as w:
        assert w.threads() == plain_threads + 1
    # The plain watcher said exactly the contract's start-up lines.
    assert [line.split("] [auto_deploy] ")[1] for line in plain.lines] == [
        f"Auto-deploy watcher started: repo={repos.work}, branch=main, interval=600s",
        f"Current HEAD: {repos.first[:8]}"]


# ---- the endpoints -------------------------------------------------------------------------

ENDPOINTS = [
    ("GET", "/healthz", 200, "application/json"),
    ("GET", "/readyz", 200, "application/json"),
    ("GET", "/readyz?verbose=1", 200, "application/json"),
    ("HEAD", "/healthz", 200, "application/json"),
    ("GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"),
    ("POST", "/healthz", 405, "application/json"),
    ("DELETE", "/metrics", 405, "application/json"),
    ("GET", "/", 404, "application/json"),
    ("GET", "/healthz/", 404, "application/json"),
    ("GET", "/webhook", 404, "application/json"),   # no secret: no webhook
    ("POST", "/webhook", 404, "application/json"),
]


@pytest.fixture
def watcher(repos):
    with Watcher(repos.work) as w:
        up_to_date(w)
        yield w


def test_the_endpoints(watcher):
    for method, path, status, content_type in ENDPOINTS:
        answer = watcher.request(method, path)
        assert (answer.status, answer.headers["content-type"]) == (status, content_type), \
            (method, path, answer)
        assert answer.headers["connection"] == "close"
        assert answer.headers["cache-control"] == "no-store"
        if method == "HEAD":
            assert answer.body == b"" and int(answer.headers["content-length"]) > 0
        if status == 405:
            assert "GET" in answer.headers["allow"]
        if path in ("/healthz", "/readyz") and method == "GET":
            assert answer.json() == {"healthy": True, "state": answer.json()["state"],
                                     "problems": []}


def test_metrics_follow_the_exposition_format_and_move_with_the_cycle(watcher, repos):
    from prometheus_client.parser import text_string_to_metric_families

    checks = watcher.metric("shipwarden_checks_total")
    assert checks >= 1
    head = repos.push({"app/main.py": "print('v2')\n"}, "code")
    watcher.wait_for("Code changes require restart")
    text = watcher.get("/metrics").body.decode()
    families = {f.name: f for f in text_string_to_metric_families(text)}
    for name, family in families.items():
        assert name.startswith("shipwarden_")
        assert family.documentation
    # The parser gives counters their name without the _total suffix.
    kinds = {name: f.type for name, f in families.items()}
    assert kinds["shipwarden_checks"] == "counter"
    assert kinds["shipwarden_git_step_duration_seconds"] == "histogram"
    # The 0.0.4 format has no info type: an info metric is a gauge of 1 named *_info.
    assert kinds["shipwarden_heads_info"] == "gauge"
    values = {s.name: s for f in families.values() for s in f.samples if not s.labels}
    assert values["shipwarden_updates_total"].value == 1
    assert values["shipwarden_checks_total"].value > checks
    assert values["shipwarden_consecutive_failures"].value == 0
    assert abs(values["shipwarden_last_success_timestamp_seconds"].value - time.time()) < 600
    heads = families["shipwarden_heads_info"].samples[0]
    assert heads.value == 1 and heads.labels == {"branch": "main", "local": head, "remote": head}
    # Each step's buckets are cumulative and end in its count.
    git_steps = families["shipwarden_git_step_duration_seconds"].samples
    for step in ("fetch", "rev-parse", "diff", "reset", "clean"):
        buckets = [s for s in git_steps if s.name.endswith("_bucket") and s.labels["step"] == step]
        counts = [s.value for s in buckets]
        assert counts == sorted(counts) and buckets[-1].labels["le"] == "+Inf"
        assert [b.labels["le"] for b in buckets[:3]] == ["0.005", "0.01", "0.025"]
        count = [s for s in git_steps if s.name.endswith("_count") and s.labels["step"] == step]
        assert counts[-1] == count[0].value >= 1
    failures = {s.labels["step"]: s.value for s in families["shipwarden_check_failures"].samples
                if s.name == "shipwarden_check_failures_total"}
    assert failures == dict.fromkeys(
        ["remote_head", "local_head", "reset", "incomplete_update", "error"], 0)
    reasons = {s.labels["reason"]: s.value
               for s in families["shipwarden_check_failure_reasons"].samples
               if s.name == "shipwarden_check_failure_reasons_total"}
    assert reasons == dict.fromkeys(["authentication", "network", "other"], 0)


def test_probes_judge_by_the_status_commands_rules(repos, tmp_path):
    status = tmp_path / "status.json"
    with Watcher(repos.work, QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(status)) as w:
        up_to_date(w)

        def command(*args):
            env = dict(os.environ, SHIPWARDEN_PYTHON=sys.executable,
                       PYTHONPATH=os.path.dirname(shipwarden.__file__))
            return subprocess.run([STATUS_COMMAND, "--file", str(status), *args], env=env,
                                  capture_output=True, timeout=WAIT).returncode

        def verdicts():
            return (w.get("/healthz").status, w.get("/readyz").status, command("--liveness"),
                    command())

        def agree(expected):
            until(lambda: verdicts() == expected, lambda: f"verdicts {expected}, now {verdicts()}")

        # The two sides are published a moment apart (the file at the next wait): each stage
        # is awaited until they agree, then checked to stay so.
        agree((200, 200, 0, 0))
        repos.remote.rename(repos.remote.with_name("gone.git"))
        w.wait_metric("shipwarden_consecutive_failures", lambda v: v >= 2)
        # Still checking, but not keeping up: alive, not ready.
        agree((200, 503, 0, 1))
        # (On a slow machine the last success may also be three intervals old by now.)
        problems = w.get("/readyz").json()["problems"]
        assert any(p.endswith("checks in a row failed") for p in problems), problems
        # git's error text (which names the remote) is not served.
        assert "gone.git" not in w.get("/readyz").body.decode()
        assert w.metric("shipwarden_check_failures_total", step="remote_head") >= 2
        # Why, as a word of a fixed set: no repository there is neither the network's fault
        # nor a credential's.
        assert w.get("/readyz").json()["failure_reason"] == "other"
        assert w.metric("shipwarden_check_failure_reasons_total", reason="other") >= 2
        repos.remote.with_name("gone.git").rename(repos.remote)
        w.wait_metric("shipwarden_consecutive_failures", lambda v: v == 0)
        agree((200, 200, 0, 0))
        assert "failure_reason" not in w.get("/readyz").json()


def test_probes_are_answered_while_git_blocks_the_loop(repos, fake_git, tmp_path):
    started, release = tmp_path / "fetch-started", tmp_path / "fetch-release"
    fake_git(f"""
        if [ "$1" = fetch ]; then
            touch "{started}"
            while [ ! -e "{release}" ]; do sleep 0.05; done
        fi
    """)
    with Watcher(repos.work) as w:
        until(started.exists, "the fetch started", every=0.02)
        # The loop is inside the fetch now, holding the event loop; the listener answers.
        health = w.get("/healthz")
        assert (health.status, health.json()["state"]) == (200, "checking")
        assert w.get("/metrics").status == 200
        # A check that hangs for three intervals (one second each here) is a watcher that
        # no longer checks: liveness fails, though nothing of the loop has run meanwhile.
        health = until(lambda: (h := w.get("/healthz")).status != 200 and h, "liveness failing",
                       every=0.1)
        assert health.status == 503
        assert health.json()["problems"][0].startswith("last check ")
        release.touch()
        up_to_date(w)
        w.wait_for(CHECK)  # the next check begins (published right after the line): alive again
        until(lambda: w.get("/healthz").status == 200, "alive again")


# ---- the webhook ---------------------------------------------------------------------------

@pytest.fixture
def hooked(repos, secret_file):
    """A watcher that checks only when asked: an hour's interval and the webhook's secret."""
    with Watcher(repos.work, QUOLVAT_AUTO_DEPLOY_INTERVAL="3600",
                 QUOLVAT_AUTO_DEPLOY_WEBHOOK_SECRET_FILE=str(secret_file)) as w:
        yield w


BODY = push_event("main")
REFUSED = [
    # (what, body, headers, status)
    ("wrong signature", BODY, {"X-Hub-Signature-256": sign(BODY, "not-the-secret")}, 401),
    ("no signature", BODY, {}, 401),
    ("signature of another body", BODY, {"X-Hub-Signature-256": sign(b"{}")}, 401),
    ("signature without its prefix", BODY,
     {"X-Hub-Signature-256": sign(BODY).removeprefix("sha256=")}, 401),
    ("truncated signature", BODY, {"X-Hub-Signature-256": sign(BODY)[:-2]}, 401),
    ("empty signature", BODY, {"X-Hub-Signature-256": ""}, 401),
    ("wrong token", BODY, {"X-Gitlab-Token": SECRET + "x"}, 401),
    ("token prefix", BODY, {"X-Gitlab-Token": SECRET[:-1]}, 401),
    ("another branch", push_event("dev"), {"X-Hub-Signature-256": sign(push_event("dev"))}, 200),
    ("a tag", b'{"ref": "refs/tags/v1"}', {"X-Hub-Signature-256": sign(b'{"ref": "refs/tags/v1"}')},
     200),
    ("ping", b'{"zen": "x"}', {"X-Hub-Signature-256": sign(b'{"zen": "x"}'),
                               "X-GitHub-Event": "ping"}, 200),
    ("bad JSON", b'{"ref": ', {"X-Hub-Signature-256": sign(b'{"ref": ')}, 400),
    ("not an object", b'["refs/heads/main"]',
     {"X-Hub-Signature-256": sign(b'["refs/heads/main"]')}, 400),
]
ACCEPTED = [
    ("signature", BODY, {"X-Hub-Signature-256": sign(BODY)}),
    ("upper-case signature", BODY, {"X-Hub-Signature-256": sign(BODY).upper()}),
    ("shared token", BODY, {"X-Gitlab-Token": SECRET}),
    ("no ref named", b"{}", {"X-Hub-Signature-256": sign(b"{}")}),
]


def test_refused_and_ignored_events_trigger_nothing(hooked, repos):
    repos.push({"README.md": "v2\n"}, "docs")
    for what, body, headers, status in REFUSED:
        answer = hooked.webhook(body, headers=headers)
        assert answer.status == status, (what, answer)
        if status == 401:
            assert answer.json() == {"error": "unauthorized"}
    assert hooked.request("GET", "/webhook").status == 405
    assert hooked.metric("shipwarden_webhook_checks_total") == 0
    assert hooked.metric("shipwarden_checks_total") == 0
    outcomes = {o: hooked.metric("shipwarden_webhook_requests_total", outcome=o)
                for o in ("bad_signature", "no_signature", "other_ref", "ping", "bad_request")}
    assert outcomes == {"bad_signature": 7, "no_signature": 1, "other_ref": 2, "ping": 1,
                        "bad_request": 2}
    # Then a genuine one: exactly one check, which applies the push.
    assert hooked.webhook(BODY, sign(BODY)).status == 202
    hooked.wait_for("Only non-code files changed")
    assert hooked.metric("shipwarden_checks_total") == 1
    assert sum(RUNG in line for line in hooked.lines) == 1
    assert not any(SECRET in line for line in hooked.lines)


@pytest.mark.parametrize("what, body, headers", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_a_genuine_event_cuts_the_wait_short(hooked, repos, what, body, headers):
    head = repos.push({"README.md": "v2\n"}, "docs")
    answer = hooked.webhook(body, headers=headers)
    assert (answer.status, answer.json()) == (202, {"accepted": True, "check": "now"})
    hooked.wait_for(RUNG)
    hooked.wait_for("Only non-code files changed")
    assert repos.head() == head


def test_a_rotated_secret_counts_at_once(hooked, secret_file):
    secret_file.write_text("the-new-secret\n")
    assert hooked.webhook(BODY, sign(BODY)).status == 401
    assert hooked.webhook(BODY, sign(BODY, "the-new-secret")).status == 202
    secret_file.unlink()
    # No secret, no webhook.
    assert hooked.webhook(BODY, sign(BODY, "the-new-secret")).status == 404
    assert hooked.metric("shipwarden_webhook_requests_total", outcome="no_secret") == 1


def test_events_coalesce_into_at_most_one_check_a_second(hooked, repos):
    repos.push({"README.md": "v2\n"}, "docs")
    began = time.monotonic()
    for _ in range(30):
        assert hooked.webhook(BODY, sign(BODY)).status == 202
    elapsed = time.monotonic() - began
    # One ring at once, then at most one for each second that began after it.
    ceiling = 1 + math.ceil(elapsed)
    hooked.wait_metric("shipwarden_webhook_checks_total", lambda v: v >= 2)
    hooked.wait_for(RUNG)
    rings = hooked.metric("shipwarden_webhook_checks_total")
    assert 2 <= rings <= ceiling
    assert hooked.metric("shipwarden_webhook_requests_total", outcome="accepted") == 30


def test_without_a_usable_secret_file_there_is_no_webhook(repos, tmp_path):
    missing = tmp_path / "no-such-secret"
    with Watcher(repos.work, QUOLVAT_AUTO_DEPLOY_INTERVAL="3600",
                 QUOLVAT_AUTO_DEPLOY_WEBHOOK_SECRET_FILE=str(missing)) as w:
        w.wait_for(f"Webhook secret file {missing} holds no usable secret: /webhook answers 404")
        assert w.webhook(BODY, sign(BODY)).status == 404
        missing.write_text(SECRET)
        assert w.webhook(BODY, sign(BODY)).status == 202


@pytest.mark.parametrize("kind", ["fifo", "device", "directory", "empty", "too large"])
def test_an_unusable_secret_file_is_no_secret(repos, tmp_path, kind):
    path = tmp_path / "secret"
    if kind == "fifo":
        os.mkfifo(path)  # never opened for writing: a blocking read would wait for ever
    elif kind == "device":
        path.symlink_to("/dev/zero")
    elif kind == "directory":
        path.mkdir()
    elif kind == "empty":
        path.write_text("\n")
    else:
        path.write_text("x" * 100_000)
    with Watcher(repos.work, QUOLVAT_AUTO_DEPLOY_INTERVAL="3600",
                 QUOLVAT_AUTO_DEPLOY_WEBHOOK_SECRET_FILE=str(path)) as w:
        w.wait_for("holds no usable secret")
        assert w.webhook(BODY, sign(BODY, "")).status == 404
        assert w.webhook(BODY, sign(BODY, "x" * 100_000)).status == 404
        assert w.get("/healthz").status == 200


def test_a_killed_watchers_port_is_bound_again_at_once(repos):
    with Watcher(repos.work) as w:
        port = w.port
        assert w.get("/healthz").status == 200  # the listener closes first: TIME_WAIT is its
    with Watcher(repos.work, QUOLVAT_AUTO_DEPLOY_HTTP=f"127.0.0.1:{port}") as again:
        assert again.port == port and again.get("/healthz").status == 200


# ---- the setting ---------------------------------------------------------------------------

@pytest.mark.parametrize("value", ["9420", "localhost:9420", "127.0.0.1:65536", "[::1]",
                                   "127.0.0.1:", ":9420", "1.2.3:80", "127.0.0.1:+80",
                                   "[::1:80", "::1:80", " 127.0.0.1:9420"])
def test_a_malformed_address_logs_one_line(tmp_path, value):
    (tmp_path / "repo" / ".git").mkdir(parents=True)
    lines = store_settings(tmp_path / "repo", {"QUOLVAT_AUTO_DEPLOY_HTTP": value})
    assert lines == [f"Invalid QUOLVAT_AUTO_DEPLOY_HTTP={value!r} (expected ADDRESS:PORT, "
                     "for example 127.0.0.1:9420), no HTTP listener"]


@pytest.mark.parametrize("value", ["127.0.0.1:9420", "0.0.0.0:0", "[::1]:9420", "[::]:80", ""])
def test_well_formed_addresses_are_taken_silently(tmp_path, value):
    (tmp_path / "repo" / ".git").mkdir(parents=True)
    assert store_settings(tmp_path / "repo", {"QUOLVAT_AUTO_DEPLOY_HTTP": value}) == []


def test_a_port_that_cannot_be_bound_logs_one_line_and_the_watcher_runs_on(repos):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        env = watcher_env(repos.work, QUOLVAT_AUTO_DEPLOY_HTTP=f"127.0.0.1:{port}")
        with Child(WATCHER_ARGV, env) as w:
            line = w.wait_for("HTTP listener ")
            assert line.endswith(f"HTTP listener not started on 127.0.0.1:{port} "
                                 "(Address already in use); the watcher runs without it")
            w.wait_for("No new commits")
            assert len(os.listdir(f"/proc/{w.proc.pid}/task")) == 1


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback here")
def test_ipv6_loopback(repos):
    with Watcher(repos.work, host="[::1]") as w:
        assert w.family == socket.AF_INET6
        assert w.get("/healthz").status == 200


# ---- reading requests ----------------------------------------------------------------------

RAW = [
    ("bare line feeds", b"GET /healthz HTTP/1.1\nHost: x\n\n", 200),
    ("HTTP/1.0", b"GET /healthz HTTP/1.0\r\n\r\n", 200),
    ("no version", b"GET /healthz\r\n\r\n", 400),
    ("HTTP/2.0", b"GET /healthz HTTP/2.0\r\n\r\n", 505),
    ("absolute target", b"GET http://x/healthz HTTP/1.1\r\n\r\n", 400),
    ("folded header", b"GET /healthz HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400),
    ("space before colon", b"GET /healthz HTTP/1.1\r\nHost : x\r\n\r\n", 400),
    ("chunked body", b"POST /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501),
    ("two lengths", b"POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nab", 400),
    ("negative length", b"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400),
    ("a second request", b"GET /healthz HTTP/1.1\r\n\r\nGET /healthz HTTP/1.1\r\n\r\n", 400),
    ("body past its length", b"POST /x HTTP/1.1\r\nContent-Length: 1\r\n\r\nab", 400),
    ("length over the limit", b"POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413),
    ("huge length", b"POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 413),
    ("head over 8 KiB", b"GET /healthz HTTP/1.1\r\nX: " + b"a" * 8192 + b"\r\n\r\n", 431),
    ("NUL in a header", b"GET /healthz HTTP/1.1\r\nX: a\x00b\r\n\r\n", 400),
]


@pytest.mark.parametrize("raw, status", [r[1:] for r in RAW], ids=[r[0] for r in RAW])
def test_requests_are_read_strictly(watcher, raw, status):
    assert watcher.raw(raw).status == status


def test_a_body_sent_in_pieces_after_100_continue(hooked):
    with hooked.connect() as s:
        s.sendall(b"POST /webhook HTTP/1.1\r\nExpect: 100-continue\r\n"
                  b"X-Hub-Signature-256: " + sign(BODY).encode() +
                  b"\r\nContent-Length: " + str(len(BODY)).encode() + b"\r\n\r\n")
        assert s.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
        for i in range(0, len(BODY), 7):
            s.sendall(BODY[i:i + 7])
        assert Answer(read_all(s)).status == 202


def test_the_answers_are_json(watcher):
    for path in ("/healthz", "/nope"):
        json.loads(watcher.get(path).body)


# ---- the crash-loop rollback, as the metrics count it ----------------------------------

def test_the_start_right_after_a_rollback_counts_it(life, repos):
    life.crash_loop()
    assert any("Rolling back" in m for m in life.before())
    with Watcher(repos.work, QUOLVAT_AUTO_DEPLOY_INTERVAL="3600") as w:
        assert w.metric("shipwarden_rollbacks_total") == 1
    # The application's next start is an ordinary one.
    life.clock.now += 100
    shipwarden._after_exit(143, True)
    assert not any("Rolling back" in m for m in life.before())
    with Watcher(repos.work, QUOLVAT_AUTO_DEPLOY_INTERVAL="3600") as w:
        assert w.metric("shipwarden_rollbacks_total") == 0
