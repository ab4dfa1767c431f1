"""Container deployment material in deploy/, checked without a container engine: the entry
script's process group with real child processes, the image's build stage run on the files
the Dockerfile copies, the compose service's settings, and what process 1 does with the
watcher's SIGTERM with and without an init (in a PID namespace, as root). The installed
modules under the entry script with the real watcher: test_end_to_end.py."""

import fcntl
import json
import os
import pathlib
import shlex
import shutil
import signal
import subprocess
import sys
import sysconfig
import textwrap
import time

import pytest
import yaml

import shipwarden
from entry_support import FAKE_APP, QUOLVAT_VARS, WAIT, Child
from kit import ROOT, until

DEPLOY = ROOT / "deploy"
ENTRY = DEPLOY / "entrypoint.sh"
BUILD_PYTHON = pathlib.Path(shipwarden.__file__).parent

# Waits for the application, holds a lock while alive (so the test sees when it has gone)
# and then restarts like the real watcher does.
WATCHER = """\
#!{python}
import fcntl, os, pathlib, sys, time
lock = open(os.environ["DEPLOY_TEST_LOCK"], "w")
fcntl.flock(lock, fcntl.LOCK_EX)
lock.write("held\\n")
lock.flush()
ready = pathlib.Path(os.environ["DEPLOY_TEST_READY"])
deadline = time.monotonic() + 30
while not ready.exists() and time.monotonic() < deadline:
    time.sleep(0.02)
import shipwarden
shipwarden.trigger_restart("deploy test")
print("watcher outlived its own signal", flush=True)
"""


@pytest.fixture
def runs():
    """Starts Childs; whatever is still running at the end is killed with its session."""
    started = []

    def start(argv, env, cwd=None):
        started.append(Child(argv, env, cwd))
        return started[-1]

    yield start
    for run in started:
        run.stop()


@pytest.fixture
def parts(tmp_path):
    """The fake application and the fake watcher, with the files they report through."""
    app = tmp_path / "app.py"
    app.write_text(FAKE_APP)
    watcher = tmp_path / "watcher"
    watcher.write_text(WATCHER.format(python=sys.executable))
    watcher.chmod(0o755)
    ready, lock = tmp_path / "ready.json", tmp_path / "watcher.lock"
    env = dict(os.environ, SHIPWARDEN_WATCH=str(watcher), DEPLOY_TEST_READY=str(ready),
               DEPLOY_TEST_LOCK=str(lock), PYTHONPATH=str(BUILD_PYTHON))
    return app, ready, lock, env


def watcher_gone(lock):
    """True once the watcher has taken its lock and no process holds it any more."""
    until(lambda: lock.exists() and lock.read_text() == "held\n", "the watcher taking its lock",
          every=0.02)
    with open(lock) as f:
        def free():
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                return False

        return until(free, "no process holding the watcher's lock any more", every=0.02)


# --- the entry script ------------------------------------------------------------------------

@pytest.mark.slow
def test_restart_signal_ends_the_application_and_the_watcher(parts, runs):
    app, ready, lock, env = parts
    run = runs(["sh", str(ENTRY), sys.executable, str(app), str(ready)], env)
    # The entry script stays the parent and passes on the application's end by the signal.
    assert run.proc.wait(timeout=WAIT) == 128 + signal.SIGTERM
    assert watcher_gone(lock)
    # The application is the entry script's child, in the group the watcher signals.
    info = json.loads(ready.read_text())
    assert info["pgid"] == run.proc.pid != info["pid"]
    lines = run.output()
    assert any("Triggering container restart: deploy test" in line for line in lines), lines
    assert not any("outlived" in line for line in lines)


@pytest.mark.parametrize("args", [
    ["--exit", "7", "two words", "*", "$HOME"],
    ["--exit", "0", ""],
], ids=["status-7", "status-0"])
def test_application_keeps_its_arguments_and_status_without_a_watcher(parts, tmp_path, args):
    app, ready, _, env = parts
    env["SHIPWARDEN_WATCH"] = str(tmp_path / "no-such-watcher")
    done = subprocess.run(["sh", str(ENTRY), sys.executable, str(app), str(ready), *args],
                          env=env, capture_output=True, text=True, timeout=WAIT,
                          start_new_session=True)
    assert done.returncode == int(args[1]), done.stderr
    assert json.loads(ready.read_text())["argv"] == args


def test_entry_script_without_a_command_starts_nothing(tmp_path):
    marker = tmp_path / "started"
    watcher = tmp_path / "watcher"
    watcher.write_text(f"#!/bin/sh\ntouch {shlex.quote(str(marker))}\n")
    watcher.chmod(0o755)
    done = subprocess.run(["sh", str(ENTRY)], env=dict(os.environ, SHIPWARDEN_WATCH=str(watcher)),
                          capture_output=True, text=True, timeout=WAIT)
    assert (done.returncode, done.stderr) == (2, "usage: entrypoint.sh COMMAND [ARG...]\n")
    time.sleep(0.2)
    assert not marker.exists()


# --- process 1 of a PID namespace, with and without an init -------------------------------

def pid_namespaces():
    if os.geteuid() != 0:
        return "PID namespaces need root here"
    if not (shutil.which("unshare") and shutil.which("setsid")):
        return "unshare or setsid is not installed"
    probe = subprocess.run(["unshare", "--pid", "--fork", "--kill-child", "true"],
                           capture_output=True, timeout=WAIT)
    return None if probe.returncode == 0 else "unshare --pid is not permitted here"


NO_NAMESPACES = pid_namespaces()


@pytest.mark.slow
@pytest.mark.skipif(NO_NAMESPACES is not None, reason=NO_NAMESPACES or "")
@pytest.mark.parametrize("init", [None, "tini"])
def test_watchers_signal_ends_process_1_with_or_without_an_init(parts, runs, init):
    if init and not shutil.which(init):
        pytest.skip(f"{init} is not installed")
    app, ready, lock, env = parts
    # setsid: process 1 leads its own session and group, as a container's first process does.
    prefix = ["unshare", "--pid", "--fork", "--kill-child", "setsid"]
    run = runs(prefix + ([init, "--"] if init else []) +
               ["sh", str(ENTRY), sys.executable, str(app), str(ready)], env)
    assert watcher_gone(lock)
    # Without an init the entry script is process 1 and handles the signal itself; with one,
    # the init passes the entry script's status on. Either way the "container" ends with the
    # application's status, and the application was never process 1.
    assert run.proc.wait(timeout=WAIT) == 128 + signal.SIGTERM
    assert json.loads(ready.read_text())["pid"] != 1


# --- the image and the compose file ----------------------------------------------------------

def dockerfile_stages():
    """The Dockerfile as stages of (instruction, argument text), continuation lines joined."""
    text = (DEPLOY / "Dockerfile").read_text()
    logical, current = [], ""
    for line in text.splitlines():
        if not current and (not line.strip() or line.lstrip().startswith("#")):
            continue
        current += line.rstrip("\\").strip() + " " if line.endswith("\\") else line.strip()
        if not line.endswith("\\"):
            logical.append(current)
            current = ""
    assert not current, "the Dockerfile ends inside a continued line"
    stages, args = [], []
    for entry in logical:
        instruction, _, rest = entry.partition(" ")
        instruction = instruction.upper()
        if instruction == "FROM":
            stages.append([])
        elif not stages:
            assert instruction == "ARG", f"{instruction} before the first FROM"
            args.append(rest)
            continue
        stages[-1].append((instruction, rest))
    return args, stages


def test_dockerfile_builds_in_one_stage_and_ships_into_app():
    args, (build, final) = dockerfile_stages()
    assert build[0][0] == "FROM" and build[0][1].endswith(" AS build")
    build_runs = " ".join(rest for ins, rest in build if ins == "RUN")
    assert "cmake --install build --prefix /out" in build_runs
    assert ("COPY", "--from=build /out/ /app/") in final
    # Every file the image copies from this repository exists.
    for ins, rest in build + final:
        if ins == "COPY" and not rest.startswith("--from="):
            *sources, _ = rest.split()
            for source in sources:
                assert (ROOT / source).exists(), source
    entrypoint = json.loads(dict(final)["ENTRYPOINT"])
    assert entrypoint == ["/usr/local/bin/entrypoint.sh"]
    assert any(ins == "COPY" and "deploy/entrypoint.sh /usr/local/bin/" in rest
               for ins, rest in final)
    assert os.access(ENTRY, os.X_OK) and os.access(ROOT / "scripts" / "shipwarden-watch", os.X_OK)


@pytest.mark.slow
def test_build_stage_works_on_exactly_the_files_it_copies(tmp_path):
    """The build stage's COPY and cmake steps, run here: the result is what the final stage
    copies into /app, and the modules import from it."""
    _, (build, _) = dockerfile_stages()
    src, out = tmp_path / "src", tmp_path / "out"
    src.mkdir()
    for ins, rest in build:
        if ins == "COPY":
            *sources, dest = rest.split()
            for source in sources:
                target = src / dest / (pathlib.Path(source).name if dest.endswith("/") and
                                       not source.endswith("/") else "")
                if source.endswith("/"):
                    shutil.copytree(ROOT / source, src / dest)
                else:
                    target.parent.mkdir(parents=True, exist_ok=True)
                    shutil.copy2(ROOT / source, target)
    shim = tmp_path / "bin"
    shim.mkdir()
    (shim / "python3.14").symlink_to(sys.executable)
    # Only the build step: the package installation is the image's business, never this host's.
    steps = [rest for ins, rest in build if ins == "RUN" and "cmake -S" in rest]
    assert len(steps) == 1 and "apt-get" not in steps[0]
    # A system Python's headers sit below the compiler's default /usr/include, where a
    # multiarch pyconfig.h finds its other half; give an unpacked interpreter the same.
    headers = pathlib.Path(sysconfig.get_path("include")).parent
    env = dict(os.environ, PATH=os.pathsep.join([str(shim), os.environ["PATH"]]),
               CPLUS_INCLUDE_PATH=str(headers))
    for step in steps:
        done = subprocess.run(["sh", "-ec", step.replace(" /out", f" {out}")], cwd=src, env=env,
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stdout + done.stderr
    suffix = pathlib.Path(shipwarden.__file__).name.removeprefix("shipwarden")
    assert sorted(p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file()) == [
        f"core/sitenest{suffix}", "core/sitenest.pyi", f"shipwarden{suffix}", "shipwarden.pyi"]
    probe = subprocess.run(
        [sys.executable, "-c", textwrap.dedent("""\
            import core.sitenest, shipwarden, sys
            print(core.sitenest.__file__.startswith(sys.argv[1]), shipwarden.__file__.startswith(sys.argv[1]))
        """), str(out)],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join([str(out), str(ROOT / "host")])),
        capture_output=True, text=True, timeout=WAIT)
    assert probe.stdout.split() == ["True", "True"], probe.stderr


def test_compose_service_restarts_unless_stopped_under_an_init():
    text = (DEPLOY / "compose.yaml").read_text()
    service = yaml.safe_load(text)["services"]["app"]
    assert service["restart"] == "unless-stopped"
    assert service["init"] is True
    build = service["build"]
    assert (DEPLOY / build["context"] / build["dockerfile"]).resolve() == DEPLOY / "Dockerfile"
    assert set(service["environment"]) <= set(QUOLVAT_VARS)
    assert all(isinstance(v, str) for v in service["environment"].values())
