"""A bad push under the real supervisor (deploy/entrypoint.sh), with the real watcher and
hooks commands and an application in a real working copy, under a stand-in for the
container runtime's restart policy that starts the supervisor again whenever it ends: the
application that fails at import is rolled back to the last good code within a few starts,
the bad commit is held back, and a pushed fix is applied and runs."""

import json
import os
import pathlib
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

import shipwarden
from entry_support import WAIT, Child
from gitfixtures import Repos, git, isolate_git

pytestmark = pytest.mark.slow

ROOT = pathlib.Path(__file__).resolve().parents[2]
STARTED = "app: started version="

MAIN = """\
import time
from app.version import VERSION
print("app: started version=" + VERSION, flush=True)
time.sleep(600)
"""


class RestartPolicy:
    """Runs `argv` in a session of its own and starts it again each time it ends (like
    `--restart unless-stopped`), all output in one list of lines."""

    def __init__(self, argv, env, cwd):
        self.argv, self.env, self.cwd = argv, env, cwd
        self.lines, self.starts = [], 0
        self._lines = queue.Queue()
        self._stop = threading.Event()
        self._proc = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.starts += 1
            self._proc = subprocess.Popen(self.argv, env=self.env, cwd=self.cwd, text=True,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          stdin=subprocess.DEVNULL, start_new_session=True)
            with self._proc.stdout:
                for line in self._proc.stdout:
                    self._lines.put(line.rstrip("\n"))
            self._proc.wait()
            time.sleep(0.1)

    def wait_for(self, fragment, after=0, timeout=60):
        """The index of the first line from `after` on that holds `fragment`."""
        deadline = time.monotonic() + timeout
        while True:
            found = [i for i, line in enumerate(self.lines) if i >= after and fragment in line]
            if found:
                return found[0]
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {fragment!r}; output:\n" + "\n".join(self.lines[-80:]))
            try:
                self.lines.append(self._lines.get(timeout=min(left, 0.2)))
            except queue.Empty:
                pass

    def close(self):
        self._stop.set()
        if self._proc is not None and self._proc.poll() is None:
            os.killpg(self._proc.pid, signal.SIGKILL)
        self._thread.join(timeout=30)


@pytest.fixture
def container(monkeypatch, tmp_path):
    isolate_git(monkeypatch, tmp_path)
    world = Repos(tmp_path, {"README.md": "app\n"}, work="app")
    (world.dev / "app").mkdir()
    world.push({"app/__init__.py": ""}, "package")
    world.push({"app/__main__.py": MAIN}, "main")
    world.push({"app/version.py": 'VERSION = "1"\n'}, "version 1")
    git(world.work, "pull", "-q")
    env = dict(
        os.environ, PYTHONUNBUFFERED="1",
        PYTHONPATH=os.pathsep.join([str(world.work), os.path.dirname(shipwarden.__file__)]),
        SHIPWARDEN_PYTHON=sys.executable,
        SHIPWARDEN_WATCH=str(ROOT / "scripts" / "shipwarden-watch"),
        SHIPWARDEN_ROLLBACK=str(ROOT / "scripts" / "shipwarden-rollback"),
        QUOLVAT_AUTO_DEPLOY_REPO=str(world.work), QUOLVAT_AUTO_DEPLOY_INTERVAL="1",
        QUOLVAT_AUTO_DEPLOY_ROLLBACK="1", QUOLVAT_AUTO_DEPLOY_ROLLBACK_SETTLE_S="3")
    policy = RestartPolicy(["sh", str(ROOT / "deploy" / "entrypoint.sh"), sys.executable, "-m",
                            "app"], env, world.work)
    yield world, policy
    policy.close()


def test_an_application_that_fails_at_import_is_rolled_back_and_a_fix_gets_through(container):
    world, policy = container
    policy.wait_for(STARTED + "1")
    good = git(world.work, "rev-parse", "HEAD").strip()
    policy.wait_for(f"{good[:8]} has run for")

    bad = world.push({"app/version.py": 'VERSION = "2"\nif True\n'}, "broken version 2")
    pushed_at = policy.wait_for("Triggering container restart")
    starts_before = policy.starts
    rolled = policy.wait_for(f"Rolling back to the last good head {good[:8]}; {bad[:8]} is held "
                             "back until the branch moves on", pushed_at)
    policy.wait_for(STARTED + "1", rolled)
    policy.wait_for(f"Holding back {bad[:8]}", rolled)
    assert policy.starts - starts_before <= 5
    crash_lines = policy.lines[pushed_at:rolled]
    assert sum("SyntaxError" in line for line in crash_lines) == 3
    assert f"Crash loop on {bad[:8]}: the application ended early 3 times within 300s" in \
        "\n".join(crash_lines)

    # Held back: some checks later the bad commit has not come back.
    held = policy.wait_for("Checking for updates...", policy.wait_for("Checking for updates...",
                                                                       rolled) + 1)
    assert not any(f"-> {bad[:8]}" in line for line in policy.lines[rolled:held])
    fix = world.push({"app/version.py": 'VERSION = "3"\n'}, "fixed version 3")
    moved = policy.wait_for(f"The branch moved on from held-back {bad[:8]} to {fix[:8]}", rolled)
    policy.wait_for(STARTED + "3", moved)
    assert git(world.work, "rev-parse", "HEAD").strip() == fix


def test_a_stop_while_the_hook_waits_for_the_watcher_is_prompt(monkeypatch, tmp_path):
    """After a second early end on one head the after-exit hook waits for the watcher's prompt
    check; a `docker stop` meanwhile (TERM to the supervisor) must not wait for it."""
    isolate_git(monkeypatch, tmp_path)
    world = Repos(tmp_path, {"README.md": "app\n"}, work="app")
    head = git(world.work, "rev-parse", "HEAD").strip()
    # The previous run on this head ended early, by itself.
    (world.work / ".git" / "shipwarden-rollback.json").write_text(json.dumps({
        "version": 1, "image_head": head, "runs": [
            {"head": head, "started": time.time() - 5, "ended": time.time() - 4.9, "status": 1}]}))
    idle = tmp_path / "idle-watcher"
    idle.write_text("#!/bin/sh\nexec sleep 600\n")  # a watcher that never checks
    idle.chmod(0o755)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(shipwarden.__file__),
               SHIPWARDEN_PYTHON=sys.executable, SHIPWARDEN_WATCH=str(idle),
               SHIPWARDEN_ROLLBACK=str(ROOT / "scripts" / "shipwarden-rollback"),
               QUOLVAT_AUTO_DEPLOY_REPO=str(world.work), QUOLVAT_AUTO_DEPLOY_ROLLBACK="1")
    argv = ["sh", str(ROOT / "deploy" / "entrypoint.sh"), sys.executable, "-c", "exit(1)"]
    with Child(argv, env) as supervisor:
        supervisor.wait_for("Waiting up to 33s for the watcher's prompt check")
        began = time.monotonic()
        os.kill(supervisor.proc.pid, signal.SIGTERM)
        assert supervisor.proc.wait(timeout=WAIT) == 1  # the application's status
        assert time.monotonic() - began < 5
