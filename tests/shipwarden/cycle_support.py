"""The real watcher's cycles in this process, against real git repositories (tests/gitfixtures.py).

- `Run` drives watch_loop cycle by cycle, hooks at the start of chosen checks, the restart
  recorded; `module_settings` has main() read opt-in settings for a block.
- The `cycles` fixture: main() reads its settings from the environment and runs the loop,
  whose waits are recorded instead of slept (the loop ends when its cycles are used up),
  whose restart is recorded instead of signalled, and whose clock can be a fake one shared
  with the crash-loop hooks.
- `Life`: the container's life as the crash-loop hooks see it, on that fake clock (the `life`
  fixture of tests/shipwarden/conftest.py).
- `log_messages`: the messages of captured log lines."""

import asyncio
import contextlib
import json
import time
import types

import pytest

import shipwarden
from gitfixtures import git
from opt_in_support import store_settings


async def _no_loop(repo, branch, interval):
    pass


@contextlib.contextmanager
def module_settings(monkeypatch, repo, settings):
    """main() reads the opt-in `settings` (name -> value) for the module, as it does from its
    environment, and keeps them while the block runs; the defaults are read back afterwards.
    `repo` is the working copy main() checks. Inside the block, main() runs the real loop on
    `repo` and branch main every 0 seconds, so a block may call it to drive the loop."""
    env = dict(settings, QUOLVAT_AUTO_DEPLOY_REPO=str(repo), QUOLVAT_AUTO_DEPLOY_BRANCH="main",
               QUOLVAT_AUTO_DEPLOY_INTERVAL="0")
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    real_loop = shipwarden.watch_loop
    try:
        monkeypatch.setattr(shipwarden, "watch_loop", _no_loop)
        shipwarden.main()
        monkeypatch.setattr(shipwarden, "watch_loop", real_loop)
        yield
    finally:
        for name in settings:
            monkeypatch.delenv(name)
        store_settings(repo, {})


class Run:
    """Runs watch_loop(repo, "main", 0) for `cycles` checks. hooks[k] runs at the start of
    check k (counting from 1), before any git work of that cycle. trigger_restart is
    recorded, never signalled: the loop ends when it returns. With `settings` (opt-in
    variables), main() reads them and runs the loop; the defaults are restored afterwards."""

    def __init__(self, monkeypatch, repo, cycles, hooks=(), clamp=None, settings=None):
        self.messages, self.restarts, self.checks = [], [], 0
        hooks = dict(hooks)

        def log(msg):
            self.messages.append(msg)
            if msg == "Checking for updates...":
                self.checks += 1
                if self.checks > cycles:
                    raise asyncio.CancelledError
                if self.checks in hooks:
                    hooks[self.checks]()

        monkeypatch.setattr(shipwarden, "log", log)
        monkeypatch.setattr(shipwarden, "trigger_restart", self.restarts.append)
        if clamp is not None:  # a shorter time limit for every git run, the fetch's too
            real = shipwarden.run_git
            monkeypatch.setattr(shipwarden, "run_git",
                                lambda args, cwd, timeout=60: real(args, cwd, min(timeout, clamp)))
        if settings is None:
            asyncio.run(shipwarden.watch_loop(str(repo), "main", 0))
            return
        with module_settings(monkeypatch, repo, settings):
            shipwarden.main()

    def cycle(self, k):
        """The messages of check k, without its "Checking for updates..." line."""
        starts = [i for i, m in enumerate(self.messages) if m == "Checking for updates..."]
        end = starts[k] if k < len(starts) else len(self.messages)
        return self.messages[starts[k - 1] + 1:end]


def log_messages(captured_out):
    """The messages of the log lines in captured standard output, prefix checked. A message
    with newlines spans several physical lines, of which only the first has the prefix."""
    messages = []
    for line in captured_out.splitlines():
        stamp, sep, message = line.partition("] [auto_deploy] ")
        if sep and stamp.startswith("[") and len(stamp) == 20:
            messages.append(message)
        else:
            assert messages, f"output before the first log line: {line!r}"
            messages[-1] += "\n" + line
    return messages



class Stop(BaseException):
    """Ends the loop at a wait once the cycles are used up."""


class Clock:
    """Stands in for the module's `time`: time() is set by the test and moves on by what
    sleep() is asked for, and so does the boot clock (clock_gettime(CLOCK_BOOTTIME)), which a
    step() of the wall clock leaves where it is; strftime is the real one, for the log lines."""

    CLOCK_BOOTTIME = time.CLOCK_BOOTTIME

    def __init__(self, now=1_000_000.0):
        self.now = now
        self.stepped = 0.0
        self.strftime = time.strftime

    def time(self):
        return self.now

    def clock_gettime(self, clock):
        assert clock == time.CLOCK_BOOTTIME
        return self.now - self.stepped

    def step(self, seconds):
        """The wall clock is set `seconds` on (back, when negative); time does not pass."""
        self.now += seconds
        self.stepped += seconds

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
def cycles(monkeypatch, capsys, repos, opt_in):
    """Cycles of main() in this test; opt_in (tests/shipwarden/conftest.py) reads the defaults
    back at the end, since main() keeps what it read for later loops."""
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_REPO", str(repos.work))
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_INTERVAL", "0")
    for name in SETTINGS:
        monkeypatch.delenv(f"QUOLVAT_AUTO_DEPLOY_{name}", raising=False)
    monkeypatch.setattr(shipwarden, "origin_credential", None)
    yield Cycles(monkeypatch, capsys)
    monkeypatch.setattr(shipwarden, "asyncio", asyncio)  # before opt_in's main()


class Life:
    """The container's life as the start-up hooks see it: starts of the application on the
    working copy, each lasting a while and ending with a status."""

    def __init__(self, repos, clock, capsys):
        self.repos, self.clock, self.capsys = repos, clock, capsys
        self.state_file = repos.work / ".git" / "shipwarden-rollback.json"

    def messages(self):
        return log_messages(self.capsys.readouterr().out)

    def before(self):
        self.capsys.readouterr()
        shipwarden._before_start()
        return self.messages()

    def start(self, ran, status=1, stopped=False, gap=0, step=0):
        """One run: `gap` seconds after the last, `ran` seconds long, the wall clock stepped
        by `step` seconds while it ran. The messages of both hooks."""
        self.clock.now += gap
        said = self.before()
        self.clock.now += ran
        self.clock.step(step)
        shipwarden._after_exit(status, stopped)
        return said + self.messages()

    def update(self):
        """What the watcher does with new commits: the working copy at the remote's head."""
        git(self.repos.work, "fetch", "-q", "origin")
        git(self.repos.work, "reset", "-q", "--hard", "origin/main")
        return self.repos.head()

    def state(self):
        return json.loads(self.state_file.read_text())

    def crash_loop(self):
        """The first head settles; a pushed one then ends early three times. Gives the bad
        head; the next start rolls back."""
        self.start(100, 143, stopped=True)
        self.repos.push({"app/main.py": "raise SystemExit(1)\n"}, "broken")
        bad = self.update()
        for _ in range(3):
            self.start(0.4)
        return bad
