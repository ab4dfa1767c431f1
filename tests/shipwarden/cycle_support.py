"""The real watcher's cycles in this process, against real git repositories: main() reads
its settings from the environment and runs the loop, whose waits are recorded instead of
slept (the loop ends when its cycles are used up), whose restart is recorded instead of
signalled, and whose clock can be a fake one shared with the crash-loop hooks."""

import asyncio
import time
import types

import pytest

import shipwarden
from gitfixtures import _no_loop, log_messages


class Stop(BaseException):
    """Ends the loop at a wait once the cycles are used up."""


class Clock:
    """Stands in for the module's `time`: time() is set by the test and moves on by what
    sleep() is asked for; strftime is the real one, for the log lines."""

    def __init__(self, now=1_000_000.0):
        self.now = now
        self.strftime = time.strftime

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


class Cycles:
    def __init__(self, monkeypatch, capsys):
        self.monkeypatch = monkeypatch
        self.capsys = capsys
        self.restarts = []
        monkeypatch.setattr(shipwarden, "trigger_restart", self.restarts.append)

    def run(self, cycles, between=None, **env):
        """Runs main() for `cycles` cycles with the settings `env` (added to the
        environment); `between(n)` runs before wait n (1 = the first). Gives the log
        messages and the waits asked for."""
        for name, value in env.items():
            self.monkeypatch.setenv(name, value)
        waits = []

        async def sleep(delay):
            waits.append(delay)
            if between is not None:
                between(len(waits))
            if len(waits) > cycles:
                raise Stop

        self.monkeypatch.setattr(shipwarden, "asyncio", types.SimpleNamespace(
            sleep=sleep, run=asyncio.run, CancelledError=asyncio.CancelledError))
        self.capsys.readouterr()
        try:
            shipwarden.main()
        except Stop:
            pass
        return log_messages(self.capsys.readouterr().out), waits


SETTINGS = ("DISABLE", "BRANCH", "GIT_TOKEN", "VERIFY", "VERIFY_COMMAND", "VERIFY_TIMEOUT_S",
            "ROLLBACK", "ROLLBACK_SETTLE_S", "ROLLBACK_STARTS", "ROLLBACK_WINDOW_S")


@pytest.fixture
def cycles(monkeypatch, capsys, repos):
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_REPO", str(repos.work))
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_INTERVAL", "0")
    for name in SETTINGS:
        monkeypatch.delenv(f"QUOLVAT_AUTO_DEPLOY_{name}", raising=False)
    monkeypatch.setattr(shipwarden, "origin_credential", None)
    yield Cycles(monkeypatch, capsys)
    # main() keeps what it read for later loops: leave the defaults behind for other tests.
    for name in SETTINGS:
        monkeypatch.delenv(f"QUOLVAT_AUTO_DEPLOY_{name}", raising=False)
    monkeypatch.setattr(shipwarden, "asyncio", asyncio)
    monkeypatch.setattr(shipwarden, "watch_loop", _no_loop)
    shipwarden.main()
    capsys.readouterr()
