"""The real watcher in a child process against a local bare remote: a docs-only push is
applied without a restart; a code push resets and cleans the working copy, and the child's
process group ends by SIGTERM."""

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
from entry_support import git, init_repo, isolate_git

pytestmark = pytest.mark.slow

WAIT = 30  # seconds for any one step; the watcher polls every second


def watcher_is_built(tmp_path):
    """The watch loop and the functions it calls exist (not placeholders)."""
    try:
        coro = shipwarden.watch_loop(str(tmp_path), "main", 1)
        coro.close()
        shipwarden.should_restart(["app.py"])
        shipwarden.get_local_head(str(tmp_path))
    except (NotImplementedError, TypeError):
        return False
    return True


class Watcher:
    """The child process, in its own session, with its log lines collected as they come."""

    def __init__(self, repo, env):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", "import shipwarden; shipwarden.main()"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            start_new_session=True,
        )
        self.lines = []
        self._queue = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_for(self, fragment, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
            if fragment in line:
                return line
        raise AssertionError(f"no line with {fragment!r}; log so far:\n" + "\n".join(self.lines))

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)  # the child's own group, never ours
        self.proc.wait(timeout=WAIT)
        self.reader.join(timeout=WAIT)
        self.proc.stdout.close()
        while (line := self._queue.get_nowait() if not self._queue.empty() else None) is not None:
            self.lines.append(line)  # what came after the last wait_for


@pytest.fixture
def world(monkeypatch, tmp_path):
    if not watcher_is_built(tmp_path):
        pytest.skip("the watch loop is not built into this module yet")
    isolate_git(monkeypatch, tmp_path)
    remote = tmp_path / "remote.git"
    dev = init_repo(tmp_path / "dev")
    (dev / "app.py").write_text("print('v1')\n")
    (dev / "README.md").write_text("v1\n")
    git(dev, "add", "-A")
    git(dev, "commit", "-qm", "v1")
    git(tmp_path, "clone", "-q", "--bare", str(dev), str(remote))
    git(dev, "remote", "add", "origin", str(remote))
    app = tmp_path / "app"
    git(tmp_path, "clone", "-q", "-b", "main", str(remote), str(app))
    build_python = pathlib.Path(shipwarden.__file__).parent
    env = dict(os.environ, PYTHONPATH=str(build_python), PYTHONUNBUFFERED="1",
               QUOLVAT_AUTO_DEPLOY_REPO=str(app), QUOLVAT_AUTO_DEPLOY_BRANCH="main",
               QUOLVAT_AUTO_DEPLOY_INTERVAL="1")
    watcher = Watcher(app, env)
    yield dev, app, watcher
    watcher.stop()


def push(dev, path, text, message):
    (dev / path).write_text(text)
    git(dev, "add", "-A")
    git(dev, "commit", "-qm", message)
    git(dev, "push", "-q", "origin", "main")
    return git(dev, "rev-parse", "HEAD").strip()


def test_docs_push_is_applied_quietly_and_code_push_restarts(world):
    dev, app, watcher = world
    watcher.wait_for("Auto-deploy watcher started: repo=" + str(app) + ", branch=main, interval=1s")
    watcher.wait_for("No new commits")

    docs_head = push(dev, "README.md", "v2\n", "docs only")
    watcher.wait_for("Only non-code files changed (['README.md']), no restart needed")
    assert watcher.proc.poll() is None
    assert git(app, "rev-parse", "HEAD").strip() == docs_head

    # Untracked leftovers: the clean after the next update keeps only Dockerfile and logs.
    (app / "Dockerfile").write_text("FROM scratch\n")
    (app / "server.log").write_text("kept\n")
    (app / "scratch.tmp").write_text("removed\n")
    (app / "stray" / "deep").mkdir(parents=True)
    (app / "stray" / "deep" / "file.py").write_text("removed\n")

    code_head = push(dev, "app.py", "print('v2')\n", "code change")
    watcher.wait_for("Code changes require restart. Restart-triggering files: ['app.py']")
    assert watcher.proc.wait(timeout=WAIT) == -signal.SIGTERM
    assert git(app, "rev-parse", "HEAD").strip() == code_head
    assert (app / "app.py").read_text() == "print('v2')\n"
    assert sorted(p.name for p in app.iterdir() if p.name != ".git") == [
        "Dockerfile", "README.md", "app.py", "server.log"
    ]
    assert not [line for line in watcher.lines if "Watcher error" in line]
