"""Check-now: with the status file configured, SIGUSR1 cuts the watcher's current wait short,
whether it arrives during a wait, during a check (the next wait then ends at once) or during
the back-off after an error (the wait that follows is skipped too); a cancellation still ends
the loop quietly; where no signal handler can be installed the waits stay plain."""

import asyncio
import json
import os
import signal
import threading

import pytest

import shipwarden
from entry_support import WAIT, run_scripted_loop

HOUR = 3600  # no wait of this length may pass within a test
HEAD = "c" * 40
CHECK = "Checking for updates..."
REQUESTED = "Check requested, checking now"


class Stop(BaseException):
    """Ends a run once its cycles are used up."""


def request():
    os.kill(os.getpid(), signal.SIGUSR1)


@pytest.fixture
def watcher(opt_in, monkeypatch, tmp_path):
    """run(cycles, on_log): the loop with a status file, an hour's interval and scripted
    remote heads; each cycle is a callable giving the head (or raising). A watchdog cancels
    the loop if a wait is not cut short."""
    status = tmp_path / "status.json"
    opt_in(QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(status))
    lines = []

    def run(cycles, on_log=lambda msg: None, interval=HOUR):
        cycles = list(cycles)

        def log(msg):
            lines.append(msg)
            on_log(msg)

        def get_remote_head(repo, branch):
            if not cycles:
                raise Stop
            return cycles.pop(0)()

        return run_scripted_loop(monkeypatch, log, get_remote_head, interval, HEAD)

    run.lines = lines
    run.status = status
    return run


def later(seconds, fn):
    asyncio.get_running_loop().call_later(seconds, fn)


def boom():
    raise ValueError("boom")


def signalled(head):
    """A cycle that asks for the next check while it runs."""
    def cycle():
        request()
        return head
    return cycle


START = "Current HEAD: cccccccc"
SCENARIOS = [
    ("during the wait", {START: lambda: later(0.2, request)}, [],
     [REQUESTED, CHECK]),
    # Sent while the loop is blocked: the loop reads it at the next wait and ends that one.
    ("before the first wait, then during a check", {START: request}, [signalled(HEAD)],
     [REQUESTED, CHECK, "No new commits (HEAD=cccccccc)", REQUESTED, CHECK]),
    ("during the back-off, which skips the wait after it",
     {START: request, "Watcher error: boom": lambda: later(0.2, request)}, [boom],
     [REQUESTED, CHECK, "Watcher error: boom", REQUESTED, CHECK]),
]


@pytest.mark.parametrize("actions, cycles, expected", [s[1:] for s in SCENARIOS],
                         ids=[s[0] for s in SCENARIOS])
def test_the_signal_cuts_the_wait_short(watcher, actions, cycles, expected):
    def on_log(msg):
        if msg in actions:
            actions[msg]()

    with pytest.raises(Stop):  # raised by the check after the scripted ones
        watcher(cycles, on_log)
    assert watcher.lines[2:] == expected


def test_cancelling_during_an_interruptible_wait_ends_quietly(watcher):
    def on_log(msg):
        if msg.startswith("Current HEAD"):
            task = asyncio.current_task()
            later(0.1, task.cancel)

    assert watcher([], on_log) is None
    assert watcher.lines[1:] == ["Current HEAD: cccccccc", "Watcher cancelled, exiting"]
    assert json.loads(watcher.status.read_text())["state"] == "stopped"


def test_off_the_main_thread_the_waits_stay_plain(watcher):
    outcome = []

    def run():
        try:
            watcher([lambda: HEAD] * 3, interval=0)
        except Stop:
            outcome.append("stopped")

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(WAIT)
    assert outcome == ["stopped"]
    notes = [m for m in watcher.lines if m.startswith("Check-now is not available here (")]
    assert len(notes) == 1 and notes[0].endswith("); waits run their full length")
    assert watcher.lines.count(CHECK) == 4
    assert json.loads(watcher.status.read_text())["check_now"] is False


def test_without_the_status_file_no_handler_is_installed(monkeypatch):
    seen = []

    def get_remote_head(repo, branch):
        seen.append(signal.getsignal(signal.SIGUSR1))
        raise Stop

    monkeypatch.setattr(shipwarden, "log", lambda msg: None)
    monkeypatch.setattr(shipwarden, "get_local_head", lambda repo: HEAD)
    monkeypatch.setattr(shipwarden, "get_remote_head", get_remote_head)
    with pytest.raises(Stop):
        asyncio.run(shipwarden.watch_loop("/srv/app", "main", 0))
    assert seen == [signal.SIG_DFL]
