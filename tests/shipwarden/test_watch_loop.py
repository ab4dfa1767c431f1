"""watch_loop: its call, its coroutine, the polling cycle's log lines and its failure handling.

Most tests drive the loop with interval 0 and the module's callees rebound to scripted fakes;
the module's `asyncio` is rebound to one whose sleep records its delay, so the waits show up
in the event list between the log lines. The loop's cycles with real git: test_end_to_end.py.
"""

import asyncio
import decimal
import gc
import inspect
import types
import warnings

import pytest

import shipwarden

REPO, BRANCH = "/srv/app", "main"
LOCAL, REMOTE = "a" * 40, "b" * 40
SLEEP = ("sleep", 0)
STARTED = "Auto-deploy watcher started: repo=/srv/app, branch=main, interval=0s"
START = [STARTED, "Current HEAD: aaaaaaaa", SLEEP]
CHECK = "Checking for updates..."
NEW = "New commits detected: aaaaaaaa -> bbbbbbbb"
CLEAN = ["clean", "-fd", "-e", "Dockerfile", "-e", "*.log"]


class Stop(BaseException):
    """Ends a scripted run once its cycles are used up."""


def policy(files):
    """The restart policy the loop is written against, for cycles that do not script one."""
    restart = [f for f in files if f.endswith((".py", ".so", ".json", "requirements.txt"))
               or not f.endswith((".md", ".png", ".jpg", ".gif", ".txt", "Dockerfile"))]
    return bool(restart), restart, [f for f in files if f not in restart]


class Script:
    """Fakes for every callee of the loop. Each cycle is a dict naming what the callees give
    in that cycle ("remote", "local", "changed", "reset", "clean", "decision", and "reached",
    the local head after a successful reset, by default the remote head); an exception as a
    value is raised. A new cycle begins at each get_remote_head call."""

    def __init__(self, cycles, start_head=LOCAL):
        self.cycles = list(cycles)
        self.cycle = None
        self.start_head = start_head
        self.events = []
        self.calls = []
        self.on_log = None

    def value(self, key, default=None):
        v = self.cycle.get(key, default)
        if isinstance(v, BaseException):
            raise v
        return v

    def log(self, msg):
        self.events.append(msg)
        if self.on_log:
            self.on_log(msg)

    def get_local_head(self, repo):
        self.calls.append(("get_local_head", repo))
        if self.cycle is None:
            return self.start_head
        if self.cycle.get("reset done"):
            return self.value("reached", self.cycle.get("remote", REMOTE))
        return self.value("local", LOCAL)

    def get_remote_head(self, repo, branch):
        self.calls.append(("get_remote_head", repo, branch))
        if not self.cycles:
            raise Stop
        self.cycle = self.cycles.pop(0)
        return self.value("remote", REMOTE)

    def get_changed_files(self, repo, from_sha, to_sha):
        self.calls.append(("get_changed_files", repo, from_sha, to_sha))
        return self.value("changed", [])

    def run_git(self, args, cwd):
        self.calls.append(("run_git", list(args), cwd))
        result = self.value(args[0], (0, "", ""))
        self.cycle["reset done"] = args[0] == "reset" and result[0] == 0
        return result

    def should_restart(self, changed_files):
        self.calls.append(("should_restart", changed_files))
        if "decision" in self.cycle:
            return self.value("decision")
        return policy(changed_files)

    def trigger_restart(self, reason):
        self.calls.append(("trigger_restart", reason))
        self.events.append(("restart", reason))

    def sleep(self, delay):
        self.events.append(("sleep", delay))
        return asyncio.sleep(0)


@pytest.fixture
def bind(monkeypatch):
    """bind(script): the module's callees and its asyncio's sleep become the script's."""

    def bind(script):
        for name in ("log", "get_local_head", "get_remote_head", "get_changed_files", "run_git",
                     "should_restart", "trigger_restart"):
            monkeypatch.setattr(shipwarden, name, getattr(script, name))
        fake_asyncio = types.SimpleNamespace(sleep=script.sleep,
                                             CancelledError=asyncio.CancelledError)
        monkeypatch.setattr(shipwarden, "asyncio", fake_asyncio)
        return script

    return bind


def run(interval=0):
    """Runs the loop under asyncio; "returned" with its value, or "stopped"."""
    try:
        return "returned", asyncio.run(shipwarden.watch_loop(REPO, BRANCH, interval))
    except Stop:
        return "stopped", None


def files(n, suffix):
    return [f"f{i:02d}{suffix}" for i in range(n)]


# ---- the cycle --------------------------------------------------------------------------

CYCLES = [
    ("remote unknown", [{"remote": None}, {"remote": ""}], [
        CHECK, "Could not determine remote HEAD, will retry next cycle", SLEEP,
        CHECK, "Could not determine remote HEAD, will retry next cycle", SLEEP]),
    ("local unknown", [{"local": None}, {"local": ""}], [
        CHECK, "Could not determine local HEAD, will retry next cycle", SLEEP,
        CHECK, "Could not determine local HEAD, will retry next cycle", SLEEP]),
    ("no new commits, short head", [{"remote": "abc", "local": "abc"}], [
        CHECK, "No new commits (HEAD=abc)", SLEEP]),
    ("heads differing in case are new commits",
     [{"remote": "ABCDEF0123", "local": "abcdef0123", "changed": ["README.md"]}], [
        CHECK, "New commits detected: abcdef01 -> ABCDEF01",
        "Changed files (1): ['README.md']",
        "Only non-code files changed (['README.md']), no restart needed", SLEEP]),
    ("list rendering quotes like the interpreter", [{"changed": ["docs/it's.md", "a\tb.png"]}], [
        CHECK, NEW, """Changed files (2): ["docs/it's.md", 'a\\tb.png']""",
        """Only non-code files changed (["docs/it's.md", 'a\\tb.png']), no restart needed""",
        SLEEP]),
    ("exactly ten files: no mark", [{"changed": files(10, ".md")}], [
        CHECK, NEW, f"Changed files (10): {files(10, '.md')}",
        f"Only non-code files changed ({files(10, '.md')}), no restart needed", SLEEP]),
    ("eleven files: ten shown and the mark; the no-restart line shows all",
     [{"changed": files(11, ".md")}], [
        CHECK, NEW, f"Changed files (11): {files(10, '.md')}...",
        f"Only non-code files changed ({files(11, '.md')}), no restart needed", SLEEP]),
    ("empty diff", [{"changed": []}], [
        CHECK, NEW, "Changed files (0): []",
        "Only non-code files changed ([]), no restart needed", SLEEP]),
    ("failed reset retries the whole update next cycle",
     [{"reset": (128, "", "  fatal: cannot lock ref\n"), "changed": ["a.py"]},
      {"changed": ["README.md"]}], [
        CHECK, NEW, "Changed files (1): ['a.py']",
        "git reset --hard failed: fatal: cannot lock ref, will retry next cycle", SLEEP,
        CHECK, NEW, "Changed files (1): ['README.md']",
        "Only non-code files changed (['README.md']), no restart needed", SLEEP]),
    ("reset short of the remote head: retried, no clean, no decision",
     [{"reached": LOCAL, "changed": []}, {"changed": ["app.py"]}], [
        CHECK, NEW, "Changed files (0): []",
        "Reset left HEAD at aaaaaaaa, not bbbbbbbb: the fetch did not bring that commit, "
        "will retry next cycle", SLEEP,
        CHECK, NEW, "Changed files (1): ['app.py']",
        "Code changes require restart. Restart-triggering files: ['app.py']",
        ("restart", "1 code file(s) changed")]),
    ("head unknown after the reset", [{"reached": None}, {"reached": ""}], [
        CHECK, NEW, "Changed files (0): []",
        "Could not determine local HEAD, will retry next cycle", SLEEP,
        CHECK, NEW, "Changed files (0): []",
        "Could not determine local HEAD, will retry next cycle", SLEEP]),
    ("failed clean is ignored", [{"clean": (1, "", "error"), "changed": ["README.md"]}], [
        CHECK, NEW, "Changed files (1): ['README.md']",
        "Only non-code files changed (['README.md']), no restart needed", SLEEP]),
    ("restart: ten of twelve shown, the full count in the reason",
     [{"changed": files(12, ".py") + ["a.md", "b.png"]}], [
        CHECK, NEW, f"Changed files (14): {files(10, '.py')}...",
        f"Code changes require restart. Restart-triggering files: {files(10, '.py')}",
        "Non-restart files (info only): ['a.md', 'b.png']",
        ("restart", "12 code file(s) changed")]),
    ("restart without other files", [{"changed": ["app/main.py"]}], [
        CHECK, NEW, "Changed files (1): ['app/main.py']",
        "Code changes require restart. Restart-triggering files: ['app/main.py']",
        ("restart", "1 code file(s) changed")]),
    ("decision taken from any sequence", [{"changed": ["x"], "decision": iter([1, ("x",), []])}], [
        CHECK, NEW, "Changed files (1): ['x']",
        "Code changes require restart. Restart-triggering files: ('x',)",
        ("restart", "1 code file(s) changed")]),
    ("short git result", [{"reset": (0, "")}, {"remote": "same", "local": "same"}], [
        CHECK, NEW, "Changed files (0): []", "Watcher error: need more than 2 values to unpack",
        SLEEP, SLEEP, CHECK, "No new commits (HEAD=same)", SLEEP]),
    ("one-item decision", [{"decision": [True]}], [
        CHECK, NEW, "Changed files (0): []", "Watcher error: need more than 1 value to unpack",
        SLEEP, SLEEP]),
    ("long decision", [{"decision": (False, [], [], None)}], [
        CHECK, NEW, "Changed files (0): []",
        "Watcher error: too many values to unpack (expected 3)", SLEEP, SLEEP]),
    ("callee error with empty text", [{"remote": ValueError("")}], [
        CHECK, "Watcher error: ", SLEEP, SLEEP]),
    ("cancellation inside a cycle ends the loop", [{"changed": asyncio.CancelledError()}], [
        CHECK, NEW, "Watcher cancelled, exiting"]),
]


@pytest.mark.parametrize("cycles, expected", [c[1:] for c in CYCLES], ids=[c[0] for c in CYCLES])
def test_cycle_log_lines(bind, cycles, expected):
    script = bind(Script(cycles))
    outcome, value = run()
    ends_itself = expected[-1] == "Watcher cancelled, exiting" or expected[-1][0] == "restart"
    # A loop that goes on begins one more cycle, which the used-up script stops.
    assert script.events == START + expected + ([] if ends_itself else [CHECK])
    assert outcome == ("returned" if ends_itself else "stopped")
    assert value is None


def test_callees_are_called_in_order_with_their_arguments(bind):
    changed = ["app.py", "README.md"]
    script = bind(Script([{"changed": changed}]))
    run()
    assert script.calls == [
        ("get_local_head", REPO),
        ("get_remote_head", REPO, BRANCH),
        ("get_local_head", REPO),
        ("get_changed_files", REPO, LOCAL, REMOTE),
        ("run_git", ["reset", "--hard", "origin/main"], REPO),
        ("get_local_head", REPO),
        ("run_git", CLEAN, REPO),
        ("should_restart", changed),
        ("trigger_restart", "1 code file(s) changed"),
    ]
    assert script.calls[7][1] is changed


@pytest.mark.parametrize("cycle, after_reset", [
    ({"reset": (1, "", "no")}, []),
    ({"reached": LOCAL}, ["get_local_head"]),
], ids=["reset failed", "reset short of the remote head"])
def test_unfinished_reset_skips_clean_and_decision(bind, cycle, after_reset):
    script = bind(Script([cycle]))
    run()
    assert [c[0] for c in script.calls] == [
        "get_local_head", "get_remote_head", "get_local_head", "get_changed_files", "run_git",
        *after_reset, "get_remote_head"]


@pytest.mark.parametrize("head", [None, ""])
def test_start_without_a_head_logs_no_current_line(bind, head):
    script = bind(Script([], start_head=head))
    run()
    assert script.events == [STARTED, SLEEP, CHECK]


@pytest.mark.parametrize("interval, shown", [
    (2.9, 2), (True, 1), (-1, -1), (decimal.Decimal("3.7"), 3), (10**20, 10**20)])
def test_interval_is_converted_with_int(bind, interval, shown):
    script = bind(Script([]))
    with pytest.raises(Stop):
        asyncio.run(shipwarden.watch_loop(REPO, BRANCH, interval))
    assert script.events[0] == f"Auto-deploy watcher started: repo={REPO}, branch=main, " \
                               f"interval={shown}s"
    assert script.events[-2:] == [("sleep", shown), CHECK] and type(script.events[-2][1]) is int


def test_callees_are_looked_up_at_each_call(bind, monkeypatch):
    script = bind(Script([{"remote": None}, {"remote": None}]))
    seen = []

    def second_log(msg):
        seen.append(msg)

    def switch(msg):
        if msg.startswith("Could not"):
            monkeypatch.setattr(shipwarden, "log", second_log)

    script.on_log = switch
    run()
    # From the second cycle on, the lines go to the log bound then; the sleeps still show.
    assert script.events == START + [
        CHECK, "Could not determine remote HEAD, will retry next cycle", SLEEP, SLEEP]
    assert seen == [CHECK, "Could not determine remote HEAD, will retry next cycle", CHECK]


# ---- failures that end the loop -----------------------------------------------------------


def drive(coro):
    """Runs the loop without an event loop: the fake sleeps only yield."""
    while True:
        coro.send(None)


@pytest.mark.parametrize("where, exc", [
    ("trigger", SystemExit(0)),
    ("remote", KeyboardInterrupt()),
    ("remote", GeneratorExit()),
])
def test_base_exceptions_pass_out_unchanged(bind, monkeypatch, where, exc):
    script = bind(Script([{"remote": exc} if where == "remote" else {"changed": ["a.py"]}]))
    if where == "trigger":
        def trigger(reason):
            raise exc
        monkeypatch.setattr(shipwarden, "trigger_restart", trigger)
    with pytest.raises(type(exc)) as e:
        drive(shipwarden.watch_loop(REPO, BRANCH, 0))
    assert e.value is exc
    assert not [m for m in script.events if isinstance(m, str) and m.startswith("Watcher")]


def test_error_while_logging_the_error_passes_out(bind):
    script = bind(Script([{"remote": ValueError("first")}]))
    broken = OSError("stdout closed")

    def on_log(msg):
        if msg.startswith("Watcher error"):
            raise broken

    script.on_log = on_log
    with pytest.raises(OSError) as e:
        drive(shipwarden.watch_loop(REPO, BRANCH, 0))
    assert e.value is broken


def test_cancel_during_first_wait_ends_quietly(monkeypatch):
    lines = []
    monkeypatch.setattr(shipwarden, "log", lines.append)
    monkeypatch.setattr(shipwarden, "get_local_head", lambda repo: "0123456789abcdef")

    async def main():
        task = asyncio.create_task(shipwarden.watch_loop(REPO, BRANCH, 3600))
        await asyncio.sleep(0)
        task.cancel()
        return await task, task.cancelled()

    assert asyncio.run(main()) == (None, False)
    assert lines == [
        "Auto-deploy watcher started: repo=/srv/app, branch=main, interval=3600s",
        "Current HEAD: 01234567", "Watcher cancelled, exiting"]


def test_cancel_during_back_off_propagates(bind):
    script = bind(Script([{"remote": RuntimeError("boom")}]))

    def on_log(msg):
        if msg.startswith("Watcher error"):
            asyncio.current_task().cancel()

    script.on_log = on_log

    async def main():
        task = asyncio.create_task(shipwarden.watch_loop(REPO, BRANCH, 0))
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert asyncio.run(main()) is True
    assert script.events == START + [CHECK, "Watcher error: boom", SLEEP]


def test_close_while_waiting_ends_without_log(bind):
    script = bind(Script([]))
    coro = shipwarden.watch_loop(REPO, BRANCH, 0)
    coro.send(None)
    assert coro.close() is None
    assert script.events == START


# ---- the call and the coroutine object ----------------------------------------------------


class Text(str):
    pass


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "watch_loop() takes exactly 3 positional arguments (0 given)"),
    ((REPO, BRANCH), {}, "watch_loop() takes exactly 3 positional arguments (2 given)"),
    ((REPO, BRANCH, 0, 1), {}, "watch_loop() takes exactly 3 positional arguments (4 given)"),
    ((), {"repo": REPO, "interval": 0},
     "watch_loop() takes exactly 3 positional arguments (1 given)"),
    ((REPO, BRANCH, 0), {"extra": 1}, "watch_loop() got an unexpected keyword argument 'extra'"),
    ((REPO, BRANCH, 0), {"repo": REPO},
     "watch_loop() got multiple values for keyword argument 'repo'"),
    ((None, None, "5"), {},
     "Argument 'interval' has incorrect type (expected int, got str)"),
    ((None, b"main", 0), {}, "Argument 'repo' has incorrect type (expected str, got NoneType)"),
    ((REPO, b"main", 0), {}, "Argument 'branch' has incorrect type (expected str, got bytes)"),
    ((Text(REPO), BRANCH, 0), {}, "Argument 'repo' has incorrect type (expected str, got Text)"),
])
def test_call_checks_arguments_at_once(monkeypatch, args, kwargs, message):
    monkeypatch.setattr(shipwarden, "log", lambda msg: pytest.fail("ran"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no coroutine left behind
        with pytest.raises(TypeError) as e:
            shipwarden.watch_loop(*args, **kwargs)
    assert str(e.value) == message
    notes = getattr(e.value, "__notes__", [])
    assert bool(notes) == isinstance(args[0] if args else None, Text)
    if notes:
        assert "subclasses of built-in types are rejected" in notes[0]


def test_keywords_need_not_be_interned(bind):
    script = bind(Script([]))
    coro = shipwarden.watch_loop(**{"".join(["re", "po"]): REPO, "branch": BRANCH,
                                    "interval": 0})
    with pytest.raises(Stop):
        drive(coro)
    assert script.events[0] == STARTED


def test_is_a_coroutine_function():
    fn = shipwarden.watch_loop
    assert inspect.iscoroutinefunction(fn)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert asyncio.iscoroutinefunction(fn)
    assert fn._is_coroutine is asyncio.coroutines._is_coroutine
    assert str(inspect.signature(fn)) == "(repo: 'str', branch: 'str', interval: 'int') -> 'None'"
    assert fn.__annotations__ == {"repo": "str", "branch": "str", "interval": "int",
                                  "return": "None"}
    assert fn.__doc__


def test_coroutine_object_does_nothing_until_awaited(bind):
    script = bind(Script([]))
    coro = shipwarden.watch_loop(REPO, BRANCH, 0)
    assert (coro.__name__, coro.__qualname__) == ("watch_loop", "watch_loop")
    assert asyncio.iscoroutine(coro)
    assert script.events == []
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started coroutine$"):
        coro.send(1)
    assert script.events == []
    with pytest.warns(RuntimeWarning, match="^coroutine 'watch_loop' was never awaited$"):
        del coro
        gc.collect()


def test_failed_reset_line_carries_no_secret(bind, monkeypatch):
    monkeypatch.setattr(shipwarden, "origin_credential", "s3cr3t-token")
    err = "fatal: unable to access 'https://me:s3cr3t-token@example.com/r.git/': denied\n"
    script = bind(Script([{"reset": (128, "", err)}]))
    run()
    line = next(e for e in script.events if str(e).startswith("git reset --hard failed: "))
    assert "s3cr3t" not in line
    assert line == ("git reset --hard failed: fatal: unable to access "
                    "'https://***@example.com/r.git/': denied, will retry next cycle")
