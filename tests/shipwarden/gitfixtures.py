"""Real git repositories for the watcher's tests, and a fake `git` for the cases real git
cannot produce.

`repos` gives a bare remote, a working copy cloned from it (what the watcher watches) and a
second clone that pushes new commits. Test modules import the fixtures they use by name.
"""

import asyncio
import contextlib
import os
import pathlib
import shutil
import subprocess
import textwrap

import pytest

import shipwarden

REAL_GIT = shutil.which("git")


def git(cwd, *args):
    """Runs real git in cwd and returns its standard output; fails the test on error."""
    done = subprocess.run(
        [REAL_GIT, *args], cwd=cwd, capture_output=True, text=True, stdin=subprocess.DEVNULL
    )
    assert done.returncode == 0, f"git {' '.join(args)}: {done.stderr}"
    return done.stdout


class Repos:
    def __init__(self, root: pathlib.Path):
        self.remote = root / "remote.git"
        self.work = root / "work"
        self.pusher = root / "pusher"
        git(root, "init", "-q", "--bare", "-b", "main", str(self.remote))
        git(root, "clone", "-q", str(self.remote), str(self.pusher))
        git(self.pusher, "checkout", "-q", "-b", "main")
        self.first = self.push({"app/main.py": "print('v1')\n", "README.md": "v1\n"}, "first")
        git(root, "clone", "-q", "-b", "main", str(self.remote), str(self.work))

    def push(self, files, message="change", delete=()):
        """Commits the given files (path -> text, or bytes) and deletions in the second clone,
        pushes them and returns the new commit id."""
        for path, text in files.items():
            target = self.pusher / path
            target.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(text, bytes):
                target.write_bytes(text)
            else:
                target.write_text(text)
        git(self.pusher, "add", "--all", "--", *files)
        for path in delete:
            git(self.pusher, "rm", "-q", "--", path)
        git(self.pusher, "commit", "-q", "-m", message)
        git(self.pusher, "push", "-q", "origin", "main")
        return git(self.pusher, "rev-parse", "HEAD").strip()

    def head(self, clone=None, rev="HEAD"):
        return git(clone or self.work, "rev-parse", rev).strip()


@pytest.fixture
def git_env(tmp_path, monkeypatch):
    """A git that reads no user or system configuration and commits under a fixed name."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")
    monkeypatch.setenv("GIT_CONFIG_GLOBAL", os.devnull)
    monkeypatch.delenv("GIT_CONFIG_COUNT", raising=False)
    for who in ("AUTHOR", "COMMITTER"):
        monkeypatch.setenv(f"GIT_{who}_NAME", "Deploy Test")
        monkeypatch.setenv(f"GIT_{who}_EMAIL", "deploy-test@example.invalid")
    monkeypatch.setenv("GIT_TERMINAL_PROMPT", "0")


@pytest.fixture
def repos(tmp_path, git_env):
    return Repos(tmp_path)


@pytest.fixture
def fake_git(tmp_path, monkeypatch):
    """install(body): puts a /bin/sh `git` first on PATH. `body` runs first (typically a
    `case "$1" in ... esac` that answers some commands); everything it lets through goes
    to the real git."""

    def install(body):
        bindir = tmp_path / "fakebin"
        bindir.mkdir(exist_ok=True)
        script = bindir / "git"
        script.write_text(
            "#!/bin/sh\n" + textwrap.dedent(body) + f'\nexec "{REAL_GIT}" "$@"\n'
        )
        script.chmod(0o755)
        monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ['PATH']}")
        return script

    return install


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
        monkeypatch.setattr(shipwarden, "watch_loop", _no_loop)
        shipwarden.main()
        monkeypatch.setattr(shipwarden, "watch_loop", real_loop)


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
