"""The whole story with real git, told once for every way the watcher runs: a docs-only push is
applied without a restart, a code push resets and cleans the working copy and restarts.

The ways (one table): watch_loop in this process (the restart recorded), the watcher as a
child process (its process group ends by SIGTERM), and the modules installed into the working
copy with `cmake --install` under the entry script (a code push ends application and watcher;
the installed files survive the clean only when the host's .gitignore has the lines of
deploy/host.gitignore)."""

import asyncio
import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

import shipwarden
from entry_support import FAKE_APP, QUOLVAT_VARS, WAIT, WATCHER_ARGV, Child, watcher_env
from gitfixtures import Repos, isolate_git
from kit import until

pytestmark = pytest.mark.slow

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / os.environ.get("QUOLVAT_BUILD", "build")
PREFIX = "] [auto_deploy] "


class Stop(BaseException):
    """Ends an in-process loop once its update has been applied without a restart."""


class InProcess:
    """watch_loop(work, "main", 0) in this process, run once per update until the update's
    cycle has ended: the loop goes on after a docs push (ended by Stop here) and returns
    after a code push, whose restart is recorded instead of signalled."""

    interval = 0

    def __init__(self, repos, tmp_path, monkeypatch):
        self.work, self.messages, self.restarts, self.returned = repos.work, [], [], None
        monkeypatch.setattr(shipwarden, "log", self.log)
        monkeypatch.setattr(shipwarden, "trigger_restart", self.restarts.append)

    def log(self, msg):
        self.messages.append(msg)
        if msg.endswith("no restart needed"):
            raise Stop

    def start(self):
        pass

    def update(self, line):
        try:
            self.returned = ("returned", asyncio.run(shipwarden.watch_loop(str(self.work),
                                                                             "main", 0)))
        except Stop:
            pass
        assert line in self.messages

    def running(self):
        return self.returned is None

    def end(self):
        return self.returned, self.restarts

    def close(self):
        pass


class WatcherChild:
    """shipwarden.main() in a child process of its own session, checking every second."""

    interval = 1

    def __init__(self, repos, tmp_path, monkeypatch):
        self.work = repos.work
        self.child = None

    def start(self):
        self.child = Child(WATCHER_ARGV, watcher_env(self.work, QUOLVAT_AUTO_DEPLOY_BRANCH="main"))
        self.child.wait_for("No new commits")

    @property
    def messages(self):
        return [line.partition(PREFIX)[2] for line in self.child.lines if PREFIX in line]

    def update(self, line):
        self.child.wait_for(line)

    def running(self):
        return self.child.proc.poll() is None

    def end(self):
        status = self.child.proc.wait(timeout=WAIT)
        self.child.output()  # closed: no process of the run holds it any more
        return status

    def close(self):
        if self.child is not None:
            self.child.stop()


def installed(ignored):
    """The modules installed into the working copy and the entry script starting watcher and
    application (the stand-in of entry_support), the watcher imported from the working copy."""

    class Installed(WatcherChild):
        files = {".gitignore": (ROOT / "deploy" / "host.gitignore").read_text() if ignored
                 else "*.pyc\n"}

        def __init__(self, repos, tmp_path, monkeypatch):
            super().__init__(repos, tmp_path, monkeypatch)
            subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(self.work)],
                           check=True, capture_output=True)
            modules = {p for p in tree(self.work) if p.endswith((".so", ".pyi"))}
            assert len(modules) == 4
            folders = {str(pathlib.PurePosixPath(p).parent) for p in modules} - {"."}
            self.kept = modules | folders if ignored else set()
            self.app, self.ready = tmp_path / "app_stand_in.py", tmp_path / "ready.json"
            self.app.write_text(FAKE_APP)

        def start(self):
            env = {k: v for k, v in os.environ.items() if k not in QUOLVAT_VARS}
            env.update(PATH=os.pathsep.join([str(ROOT / "scripts"), os.environ["PATH"]]),
                       SHIPWARDEN_PYTHON=sys.executable, PYTHONPATH=str(self.work),
                       PYTHONUNBUFFERED="1", QUOLVAT_AUTO_DEPLOY_REPO=str(self.work),
                       QUOLVAT_AUTO_DEPLOY_INTERVAL="1")
            self.child = Child(["sh", str(ROOT / "deploy" / "entrypoint.sh"), sys.executable,
                                str(self.app), str(self.ready)], env, cwd=self.work)
            self.child.wait_for("No new commits")
            until(self.ready.exists, "the application started", WAIT, every=0.02)
            # The application is the entry script's child, in the group the watcher signals.
            info = json.loads(self.ready.read_text())
            assert info["pgid"] == self.child.proc.pid != info["pid"]

    return Installed


# Each way and how its run ends after the code push.
WAYS = [
    pytest.param(InProcess, (("returned", None), ["1 code file(s) changed"]), id="in-process"),
    # Its own group's signal.
    pytest.param(WatcherChild, -signal.SIGTERM, id="child"),
    # The entry script passes the application's end by the signal on.
    pytest.param(installed(True), 128 + signal.SIGTERM, id="installed-host-gitignore"),
    pytest.param(installed(False), 128 + signal.SIGTERM, id="installed-no-gitignore"),
]


def tree(root):
    """Every file and folder below root outside .git, as relative paths."""
    return {p.relative_to(root).as_posix() for p in root.rglob("*")
            if p.relative_to(root).parts[0] != ".git"}


def write(root, files):
    for path in files:
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text("untracked\n")


def cycle_of(messages, last):
    """The messages of the cycle that ended with `last`, from its "New commits" line on."""
    end = messages.index(last)
    begin = max(i for i, m in enumerate(messages[:end]) if m.startswith("New commits detected"))
    return messages[begin:end + 1]


@pytest.fixture
def story(request, monkeypatch, tmp_path):
    """The world of one way: a remote, a developer's clone and the watched working copy with
    app.py and README.md, and the way's runner (closed at the end)."""
    isolate_git(monkeypatch, tmp_path)
    way = request.param
    repos = Repos(tmp_path, {"app.py": "print('v1')\n", "README.md": "v1\n",
                             **getattr(way, "files", {})}, work="app")
    runner = way(repos, tmp_path, monkeypatch)
    yield repos, runner
    runner.close()


@pytest.mark.parametrize("story, ending", [p.values for p in WAYS], ids=[p.id for p in WAYS],
                         indirect=["story"])
def test_docs_push_is_applied_quietly_and_code_push_restarts(story, ending):
    repos, runner = story
    work, old = repos.work, repos.first
    tracked = {"app.py", "README.md", *getattr(runner, "files", {})}
    kept = getattr(runner, "kept", set())  # installed modules the host's .gitignore keeps
    # Untracked leftovers: the clean after an update keeps only Dockerfile and logs.
    write(work, ["junk.tmp", "Dockerfile", "app.log", "build/out.o"])
    runner.start()

    # Documentation only: reset and clean, no restart.
    docs = repos.push({"README.md": "v2\n"}, "docs only")
    runner.update("Only non-code files changed (['README.md']), no restart needed")
    assert cycle_of(runner.messages, "Only non-code files changed (['README.md']), no restart "
                                     "needed") == [
        f"New commits detected: {old[:8]} -> {docs[:8]}",
        "Changed files (1): ['README.md']",
        "Only non-code files changed (['README.md']), no restart needed",
    ]
    assert runner.running()
    assert repos.head() == docs
    assert tree(work) == tracked | {"Dockerfile", "app.log"} | kept

    write(work, ["server.log", "scratch.tmp", "stray.txt", "stray/deep/file.py"])
    # Code: reset, clean, restart.
    code = repos.push({"app.py": "print('v2')\n"}, "code change")
    restart = "Code changes require restart. Restart-triggering files: ['app.py']"
    runner.update(restart)
    assert runner.end() == ending
    assert cycle_of(runner.messages, restart) == [
        f"New commits detected: {docs[:8]} -> {code[:8]}", "Changed files (1): ['app.py']",
        restart]
    assert repos.head() == code
    assert (work / "app.py").read_text() == "print('v2')\n"
    assert tree(work) == tracked | {"Dockerfile", "app.log", "server.log"} | kept
    messages = runner.messages
    assert messages[0] == (f"Auto-deploy watcher started: repo={work}, branch=main, "
                           f"interval={runner.interval}s")
    assert not [m for m in messages if "Watcher error" in m]
