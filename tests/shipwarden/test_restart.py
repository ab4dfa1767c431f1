"""Restart policy (should_restart) and restart trigger (trigger_restart)."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time
import types

import pytest

import shipwarden
from cycle_support import log_messages

ANNOUNCE = "Container will restart in ~1-2 seconds (Docker restart policy)"


@pytest.mark.parametrize(
    "paths, restart, spared",
    [
        ([], [], []),
        (["README.md", "docs/logo.png"], [], ["README.md", "docs/logo.png"]),
        (["app/main.py", "README.md", "config/settings.yaml"],
         ["app/main.py", "config/settings.yaml"], ["README.md"]),
        (["requirements.txt", "requirements-dev.txt", "sub/dev-requirements.txt"],
         ["requirements.txt", "sub/dev-requirements.txt"], ["requirements-dev.txt"]),
        (["docs/NOTES.MD", "IMG.PNG", "a.Py"], ["docs/NOTES.MD", "IMG.PNG", "a.Py"], []),
        (["Dockerfile", "docker/Dockerfile", "web.Dockerfile", "Dockerfile.dev"],
         ["Dockerfile.dev"], ["Dockerfile", "docker/Dockerfile", "web.Dockerfile"]),
        (["lib/_native.so", "data/seed.json", "notes.txt", "a.jpg", "b.gif", ".py"],
         ["lib/_native.so", "data/seed.json", ".py"], ["notes.txt", "a.jpg", "b.gif"]),
        (["Makefile", "scripts/run.sh", ""], ["Makefile", "scripts/run.sh", ""], []),
    ],
    ids=["empty", "docs-only", "mixed", "requirements", "case-sensitive", "dockerfile",
         "suffixes", "unknown"],
)
def test_should_restart_sorts_paths(paths, restart, spared):
    result = shipwarden.should_restart(list(paths))
    assert type(result) is tuple
    assert result == (bool(restart), restart, spared)
    assert type(result[0]) is bool


def test_result_lists_are_new_and_hold_the_inputs_own_strings():
    paths = ["".join(["app/", "x.py"]), "".join(["READ", "ME.md"])]
    flag, restart, spared = shipwarden.should_restart(paths)
    assert restart[0] is paths[0] and spared[0] is paths[1]
    again = shipwarden.should_restart(paths)
    assert again[1] is not restart and again[2] is not spared
    assert paths == ["app/x.py", "README.md"]


def test_pattern_constants_are_read_at_each_call(monkeypatch):
    paths = ["app/main.py", "deploy.yaml", "README.md"]
    monkeypatch.setattr(shipwarden, "RESTART_TRIGGER_PATTERNS", (".yaml",))
    monkeypatch.setattr(shipwarden, "NO_RESTART_PATTERNS", (".py", ".md"))
    assert shipwarden.should_restart(paths) == (True, ["deploy.yaml"], ["app/main.py", "README.md"])
    monkeypatch.setattr(shipwarden, "RESTART_TRIGGER_PATTERNS", ())
    monkeypatch.setattr(shipwarden, "NO_RESTART_PATTERNS", [".py", ".md", ".yaml"])
    assert shipwarden.should_restart(paths) == (False, [], paths)


class Paths(list):
    pass


@pytest.mark.parametrize(
    "bad", [("a.py",), None, Paths(["a.py"])], ids=["tuple", "None", "subclass"])
def test_should_restart_wants_exactly_a_list(bad):
    with pytest.raises(TypeError) as caught:
        shipwarden.should_restart(bad)
    assert caught.value.args[0] == (
        f"Argument 'changed_files' has incorrect type (expected list, got {type(bad).__name__})"
    )


def test_element_without_endswith_raises():
    with pytest.raises(AttributeError):
        shipwarden.should_restart(["README.md", 5])


class Recorder:
    """Stand-ins for the module's os, time and sys that record what trigger_restart asks,
    so that nothing is signalled for real."""

    def __init__(self, capsys):
        self.events = []
        self.capsys = capsys
        self.printed_before_sleep = None

    def sleep(self, seconds):
        self.printed_before_sleep = self.capsys.readouterr().out
        self.events.append(("sleep", seconds))

    def getpgrp(self):
        self.events.append(("getpgrp",))
        return 4242

    def killpg(self, group, sig):
        self.events.append(("killpg", group, sig))

    def install(self, monkeypatch, os_fake=None, sys_fake=None):
        # `log` takes its timestamp from the same module.
        monkeypatch.setattr(
            shipwarden, "time", types.SimpleNamespace(sleep=self.sleep, strftime=time.strftime))
        monkeypatch.setattr(
            shipwarden, "os",
            os_fake or types.SimpleNamespace(getpgrp=self.getpgrp, killpg=self.killpg))
        if sys_fake is not None:
            monkeypatch.setattr(shipwarden, "sys", sys_fake)


@pytest.fixture
def recorder(capsys, monkeypatch):
    rec = Recorder(capsys)
    rec.install(monkeypatch)
    return rec


class TestTriggerRestart:
    def test_announces_sleeps_then_signals_its_own_group(self, recorder, capsys):
        assert shipwarden.trigger_restart("2 code file(s) changed") is None
        assert log_messages(recorder.printed_before_sleep) == [
            "Triggering container restart: 2 code file(s) changed", ANNOUNCE]
        assert recorder.events == [("sleep", 1), ("getpgrp",), ("killpg", 4242, 15)]
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("missing", ["killpg", "getpgrp"])
    def test_without_process_groups_exits_with_status_0(
        self, recorder, monkeypatch, capsys, missing
    ):
        fake_os = types.SimpleNamespace(getpgrp=recorder.getpgrp, killpg=recorder.killpg)
        delattr(fake_os, missing)
        with pytest.raises(AttributeError) as lookup:
            getattr(fake_os, missing)
        recorder.install(monkeypatch, os_fake=fake_os)

        with pytest.raises(SystemExit) as exited:
            shipwarden.trigger_restart("1 code file(s) changed")
        assert exited.value.code == 0
        assert isinstance(exited.value.__context__, AttributeError)
        assert log_messages(capsys.readouterr().out) == [
            f"Failed to signal process group: {lookup.value}, exiting directly"]
        assert ("sleep", 1) in recorder.events

    def test_failed_signal_goes_through_the_modules_sys(self, recorder, monkeypatch, capsys):
        def refuse(group, sig):
            raise PermissionError(1, "Operation not permitted")

        exits = []
        recorder.install(
            monkeypatch,
            os_fake=types.SimpleNamespace(getpgrp=recorder.getpgrp, killpg=refuse),
            sys_fake=types.SimpleNamespace(exit=exits.append),
        )
        # A sys.exit that returns lets the function return as well.
        assert shipwarden.trigger_restart("x") is None
        assert exits == [0]
        assert log_messages(capsys.readouterr().out)[-1] == (
            "Failed to signal process group: [Errno 1] Operation not permitted, exiting directly")

    @pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
    def test_non_exception_errors_of_the_signal_pass(self, recorder, monkeypatch, capsys, exc):
        def interrupted(group, sig):
            raise exc()

        fake_os = types.SimpleNamespace(getpgrp=recorder.getpgrp, killpg=interrupted)
        recorder.install(monkeypatch, os_fake=fake_os)
        with pytest.raises(exc):
            shipwarden.trigger_restart("x")
        assert "Failed to signal" not in capsys.readouterr().out

    def test_failing_sleep_propagates_before_any_signal(self, recorder, monkeypatch):
        def broken_sleep(seconds):
            raise RuntimeError("no clock")

        monkeypatch.setattr(
            shipwarden, "time", types.SimpleNamespace(sleep=broken_sleep, strftime=time.strftime))
        with pytest.raises(RuntimeError, match="no clock"):
            shipwarden.trigger_restart("x")
        assert recorder.events == []

    def test_reason_must_be_exact_str(self, recorder, capsys):
        with pytest.raises(TypeError) as caught:
            shipwarden.trigger_restart(3)
        assert caught.value.args[0] == (
            "Argument 'reason' has incorrect type (expected str, got int)")
        assert capsys.readouterr().out == "" and recorder.events == []


CHILD = """
import signal, sys
sys.path.insert(0, {build!r})
import shipwarden
{setup}
result = shipwarden.trigger_restart("3 code file(s) changed")
print("returned", result, flush=True)
"""


def run_child(setup=""):
    """Runs trigger_restart in a child that leads its own session and process group, so
    the signal reaches nothing but the child."""
    build = str(pathlib.Path(shipwarden.__file__).resolve().parent)
    script = textwrap.dedent(CHILD).format(build=build, setup=setup)
    return subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
        start_new_session=True, stdin=subprocess.DEVNULL,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )


@pytest.mark.slow
def test_child_process_ends_by_its_own_signal():
    done = run_child()
    assert done.returncode == -signal.SIGTERM, done.stderr
    assert log_messages(done.stdout) == [
        "Triggering container restart: 3 code file(s) changed", ANNOUNCE]


@pytest.mark.slow
def test_child_that_ignores_the_signal_gets_none_back():
    done = run_child("signal.signal(signal.SIGTERM, signal.SIG_IGN)")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "returned None"
    assert log_messages("\n".join(lines[:-1])) == [
        "Triggering container restart: 3 code file(s) changed", ANNOUNCE]
