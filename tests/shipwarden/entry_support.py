"""Shared pieces of the entry-point tests: an isolated git set-up, working copies with an
origin, a developer's clone pushing to a bare remote that a working copy follows, a child
process in its own session with its output read as it comes, a git that holds one step until
the test lets it go, and a `subprocess` stand-in that records every git child."""

import errno
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
from typing import NamedTuple

from line_reader import LineReader

WAIT = 30  # seconds for any one step; the watcher polls every second

QUOLVAT_VARS = (
    "QUOLVAT_AUTO_DEPLOY_DISABLE",
    "QUOLVAT_AUTO_DEPLOY_REPO",
    "QUOLVAT_AUTO_DEPLOY_BRANCH",
    "QUOLVAT_AUTO_DEPLOY_INTERVAL",
    "QUOLVAT_AUTO_DEPLOY_GIT_TOKEN",
    "QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE",
    "QUOLVAT_AUTO_DEPLOY_SELF_HEAL",
    "QUOLVAT_AUTO_DEPLOY_VERIFY",
    "QUOLVAT_AUTO_DEPLOY_ROLLBACK",
)


def isolate_git(monkeypatch, home):
    """No user or system git configuration, no prompts, a fixed identity."""
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")
    monkeypatch.setenv("GIT_CONFIG_GLOBAL", str(home / "gitconfig"))
    monkeypatch.setenv("GIT_TERMINAL_PROMPT", "0")
    for name in ("GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS", "GIT_ASKPASS", "SSH_ASKPASS"):
        monkeypatch.delenv(name, raising=False)
    for name in ("AUTHOR", "COMMITTER"):
        monkeypatch.setenv(f"GIT_{name}_NAME", "Deploy Test")
        monkeypatch.setenv(f"GIT_{name}_EMAIL", "deploy@test.invalid")
    for name in QUOLVAT_VARS:
        monkeypatch.delenv(name, raising=False)


def git(cwd, *args, **kwargs):
    return subprocess.run(
        ["git", *args], cwd=cwd, check=True, capture_output=True, text=True, **kwargs
    ).stdout


def init_repo(path, origin=None):
    path.mkdir(parents=True, exist_ok=True)
    git(path, "init", "-q", "-b", "main")
    if origin is not None:
        git(path, "remote", "add", "origin", origin)
    return path


class GitWorld(NamedTuple):
    dev: pathlib.Path
    remote: pathlib.Path
    work: pathlib.Path


def git_world(root, files, remote=None, work="app"):
    """A developer's clone with one commit of `files` (path -> text), a bare remote cloned
    from it that is its origin, and a working copy cloned from the remote on main."""
    remote = remote or root / "remote.git"
    dev = init_repo(root / "dev")
    for path, text in files.items():
        (dev / path).write_text(text)
    git(dev, "add", "-A")
    git(dev, "commit", "-qm", "v1")
    remote.parent.mkdir(parents=True, exist_ok=True)
    git(root, "clone", "-q", "--bare", str(dev), str(remote))
    git(dev, "remote", "add", "origin", str(remote))
    git(root, "clone", "-q", "-b", "main", str(remote), str(root / work))
    return GitWorld(dev, remote, root / work)


def push(dev, path, text, message):
    """Commits `text` as `path` in the developer's clone, pushes it and returns the commit."""
    (dev / path).write_text(text)
    git(dev, "add", "-A")
    git(dev, "commit", "-qm", message)
    git(dev, "push", "-q", "origin", "main")
    return git(dev, "rev-parse", "HEAD").strip()


class GitHold:
    """A `git` first on a child's PATH that holds the first run of one step (`reset`, `diff`...)
    before real git starts it, until the test calls release(): a test can act while a child is
    at that step, whatever the machine's speed. `env` holds the PATH to give the child."""

    def __init__(self, root, step):
        self.dir = root / f"hold-{step}"
        self.dir.mkdir()
        self.held = self.dir / "held"
        self.gate = self.dir / "release"
        os.mkfifo(self.gate)
        script = self.dir / "git"
        # mkdir is atomic: only the first run of the step is held. Opening the FIFO blocks
        # until release() opens its other end.
        script.write_text(
            "#!/bin/sh\n"
            f'if [ "$1" = "{step}" ] && mkdir "{self.dir}/once" 2>/dev/null; then\n'
            f'    : > "{self.held}"\n'
            f'    read -r _ < "{self.gate}"\n'
            "fi\n"
            f'exec "{shutil.which("git")}" "$@"\n')
        script.chmod(0o755)
        self.env = {"PATH": f"{self.dir}{os.pathsep}{os.environ['PATH']}"}

    def wait_held(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not self.held.exists():
            assert time.monotonic() < deadline, f"no git step held within {timeout}s"
            time.sleep(0.02)

    def release(self, timeout=WAIT):
        # The held git creates `held` just before it opens the FIFO; until it has, opening
        # the writing end without blocking fails with ENXIO.
        deadline = time.monotonic() + timeout
        while True:
            try:
                fd = os.open(self.gate, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as error:
                assert error.errno == errno.ENXIO and time.monotonic() < deadline, error
                time.sleep(0.02)
        os.write(fd, b"go\n")
        os.close(fd)


WATCHER_ARGV = [sys.executable, "-c", "import shipwarden; shipwarden.main()"]


def watcher_env(repo, **extra):
    """The environment of a watcher child that imports the built module and checks `repo`
    every second, with its output unbuffered so that the lines arrive as they are logged."""
    import shipwarden

    return dict(os.environ, PYTHONPATH=str(pathlib.Path(shipwarden.__file__).parent),
                PYTHONUNBUFFERED="1", QUOLVAT_AUTO_DEPLOY_REPO=str(repo),
                QUOLVAT_AUTO_DEPLOY_INTERVAL="1", **extra)


class Child:
    """A command in its own session, its output collected line by line by a reader thread.

    The own session keeps whatever signal the child sends its group (the watcher's restart)
    away from the test runner, and lets stop() kill the child's group without touching ours.
    `lines` holds what wait_for has read; output() and stop() add the rest."""

    def __init__(self, argv, env, cwd=None):
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
        self._output = LineReader(self.proc.stdout, WAIT)
        self.lines = self._output.lines
        self.eof = self._output.eof

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def wait_for(self, fragment, timeout=WAIT):
        return self._output.wait_for(fragment, timeout)

    def output(self):
        """Every line, once the output has closed, which it does only when no process
        holds it any more."""
        assert self.eof.wait(WAIT), "output still open: some process still holds it"
        self._output.drain()
        return self.lines

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)  # the child's own session, never ours
        self.proc.wait(timeout=WAIT)
        self._output.join(WAIT)
        self.proc.stdout.close()
        self._output.drain()  # what came after the last wait_for


class Recorder:
    """Stands in for the module's `subprocess`: records (argv, keywords) of every git child,
    the keywords of its Popen call and of its communicate call in one dict.

    Network commands are answered without running anything; everything else runs the real
    git, so reads of the working copy see the real repository."""

    def __init__(self, network_result=(0, "", "")):
        self.runs = []
        self.network_result = network_result
        self.DEVNULL = subprocess.DEVNULL
        self.PIPE = subprocess.PIPE
        self.TimeoutExpired = subprocess.TimeoutExpired

    def Popen(self, argv, **kwargs):
        keywords = dict(kwargs)
        self.runs.append((list(argv), keywords))
        if argv[1:2] in (["fetch"], ["ls-remote"]):
            return _Answered(self.network_result, keywords)
        return _Recorded(argv, keywords, **kwargs)

    def commands(self):
        return [argv[1:] for argv, _ in self.runs]


class _Recorded(subprocess.Popen):
    def __init__(self, argv, keywords, **kwargs):
        self.keywords = keywords
        super().__init__(argv, **kwargs)

    def communicate(self, input=None, timeout=None):
        self.keywords["timeout"] = timeout
        return super().communicate(input, timeout)


class _Answered:
    """A network command's child that has already ended with `result`."""

    pid, stdout, stderr = None, None, None

    def __init__(self, result, keywords):
        self.returncode, self._out, self._err = result
        self.keywords = keywords

    def communicate(self, timeout=None):
        self.keywords["timeout"] = timeout
        return self._out, self._err

    def wait(self):
        return self.returncode


class LoopRecorder:
    """An `async def` stand-in for watch_loop that records its arguments."""

    def __init__(self, raises=None, body=None):
        self.calls = []
        self.raises = raises
        self.body = body

    async def __call__(self, repo, branch, interval):
        self.calls.append((repo, branch, interval))
        if self.body is not None:
            self.body()
        if self.raises is not None:
            raise self.raises


def log_lines(captured):
    """The messages of the log lines in captured standard output, without the prefix."""
    lines = []
    for line in captured.splitlines():
        prefix_end = line.find("] [auto_deploy] ")
        assert line.startswith("[") and prefix_end == 20, line
        lines.append(line[prefix_end + len("] [auto_deploy] "):])
    return lines
