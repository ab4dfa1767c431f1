"""Real git for every test: one way of running git commands, one isolated git environment,
one repository set-up (a bare remote, a developer's clone that commits and pushes to it, and
working copies cloned from it), two stand-in gits for a PATH: one that answers some
commands itself, one that holds a step until the test lets it go, and a real git that holds
the index lock.

Its fixtures (`git_env`, `repos`, `fake_git`) are every test's through tests/conftest.py.
"""

import errno
import os
import pathlib
import shutil
import signal
import subprocess
import textwrap

import pytest

from kit import WAIT, until

# Resolved once, so that a stand-in git a test puts on PATH never runs the test's own commands.
REAL_GIT = shutil.which("git")

IDENTITY = {f"GIT_{who}_{what}": value for who in ("AUTHOR", "COMMITTER")
            for what, value in (("NAME", "Deploy Test"), ("EMAIL", "deploy-test@example.invalid"))}


# A proxy named in the runner's environment would be asked for every http(s) remote of the
# tests, all of which are on loopback: git's own configuration (http.proxy) routes a test's
# traffic where it must go.
PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                   "ALL_PROXY", "no_proxy", "NO_PROXY")


def git_environ(home=None, base=None):
    """`base` (the process's environment by default) with no git variable of its own, no
    proxy variable and no watcher setting (QUOLVAT_AUTO_DEPLOY_*): no system configuration, a
    global one at home/gitconfig (nothing when home is None), no prompts, a fixed identity.
    With `home`, HOME is it too."""
    env = {k: v for k, v in (os.environ if base is None else base).items()
           if not k.startswith(("GIT_", "QUOLVAT_AUTO_DEPLOY_")) and k not in PROXY_VARIABLES}
    env.update(IDENTITY, GIT_CONFIG_NOSYSTEM="1", GIT_TERMINAL_PROMPT="0",
               GIT_CONFIG_GLOBAL=os.devnull if home is None else str(pathlib.Path(home, "gitconfig")))
    if home is not None:
        env["HOME"] = str(home)
    return env


def isolate_git(monkeypatch, home):
    """This test's environment becomes git_environ(home); the runner's is back afterwards."""
    wanted = git_environ(home)
    for name in [k for k in os.environ if k not in wanted]:
        monkeypatch.delenv(name)
    for name, value in wanted.items():
        if os.environ.get(name) != value:
            monkeypatch.setenv(name, value)


def git(cwd, *args, env=None):
    """Runs real git in cwd (with `env`, or this process's environment) and returns its
    standard output; a failure fails the test with git's error output."""
    done = subprocess.run([REAL_GIT, *map(str, args)], cwd=cwd, env=env, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"git {' '.join(map(str, args))}: {done.stderr}"
    return done.stdout


def init_repo(path, origin=None, env=None):
    """A new repository on branch main at `path`, with `origin` as its origin if given."""
    path = pathlib.Path(path)
    path.mkdir(parents=True, exist_ok=True)
    git(path, "init", "-q", "-b", "main", env=env)
    if origin is not None:
        git(path, "remote", "add", "origin", origin, env=env)
    return path


FIRST = {"app/main.py": "print('v1')\n", "README.md": "v1\n"}


class Repos:
    """A bare remote (`remote`, root/remote.git unless given), a developer's clone that commits
    and pushes to it (`dev`), and unless `work` is None a working copy cloned from the remote
    on main (`work`, root/work by default: what the watcher watches). `first` is the first
    commit, of `files`. Every git command runs with `env` (default: this process's
    environment, which isolate_git or the git_env fixture makes hermetic)."""

    def __init__(self, root, files=None, *, remote=None, work="work", env=None):
        self.root = pathlib.Path(root)
        self.env = env
        self.remote = pathlib.Path(remote) if remote is not None else self.root / "remote.git"
        self.dev = init_repo(self.root / "dev", env=env)
        self.first = self.commit(FIRST if files is None else files, "first")
        self.remote.parent.mkdir(parents=True, exist_ok=True)
        self.git(self.root, "clone", "-q", "--bare", self.dev, self.remote)
        self.git(self.dev, "remote", "add", "origin", self.remote)
        self.work = None if work is None else self.clone(self.root / work)

    def git(self, cwd, *args):
        return git(cwd, *args, env=self.env)

    def write(self, files):
        """Writes `files` (path -> text or bytes; None deletes) into the developer's clone."""
        for path, content in files.items():
            target = self.dev / path
            if content is None:
                target.unlink()
                continue
            target.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, bytes):
                target.write_bytes(content)
            else:
                target.write_text(content)

    def commit(self, files, message="change", delete=()):
        """Commits `files` (as write() takes them) and the deletions `delete` in the developer's
        clone, nothing pushed; returns the commit id."""
        self.write(files)
        for path in delete:
            self.git(self.dev, "rm", "-q", "--", path)
        self.git(self.dev, "add", "--all")
        self.git(self.dev, "commit", "-q", "-m", message)
        return self.head(self.dev)

    def push(self, files=None, message="change", delete=()):
        """Commits `files` and `delete` (if any) and pushes main; returns the pushed commit."""
        if files or delete:
            self.commit(files or {}, message, delete)
        self.git(self.dev, "push", "-q", "origin", "main")
        return self.head(self.dev)

    def clone(self, target, *options):
        """Another working copy of main at `target`; returns its path."""
        self.git(self.root, "clone", "-q", *options, "-b", "main", self.remote, target)
        return pathlib.Path(target)

    def head(self, clone=None, rev="HEAD"):
        """The commit `rev` names in `clone` (by default the working copy, or the developer's
        clone when there is none)."""
        return self.git(clone or self.work or self.dev, "rev-parse", rev).strip()


@pytest.fixture
def git_env(tmp_path, monkeypatch):
    """A git that reads no user or system configuration and commits under a fixed name, with
    tmp_path/home as HOME."""
    home = tmp_path / "home"
    home.mkdir()
    isolate_git(monkeypatch, home)


@pytest.fixture
def repos(tmp_path, git_env):
    """Repos(tmp_path) with the first commit FIRST."""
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


class GitHold:
    """A `git` first on a child's PATH that holds the first run of one step (`reset`, `diff`...)
    before real git starts it, until the test calls release(): a test can act while a child is
    at that step, whatever the machine's speed. `env` holds the PATH to give the child.
    `before` and `after` are shell lines that the held run runs before it holds and after it
    is let go (the step's arguments are "$@", real git "$REAL_GIT")."""

    def __init__(self, root, step, before="", after=""):
        self.dir = pathlib.Path(root) / f"hold-{step}"
        self.dir.mkdir()
        self.held = self.dir / "held"
        self.gate = self.dir / "release"
        os.mkfifo(self.gate)
        script = self.dir / "git"
        # mkdir is atomic: only the first run of the step is held. Opening the FIFO blocks
        # until release() opens its other end.
        script.write_text(
            "#!/bin/sh\n"
            f'REAL_GIT="{REAL_GIT}"\n'
            f'if [ "$1" = "{step}" ] && mkdir "{self.dir}/once" 2>/dev/null; then\n'
            f"{before}\n"
            f'    : > "{self.held}"\n'
            f'    read -r _ < "{self.gate}"\n'
            f"{after}\n"
            "fi\n"
            'exec "$REAL_GIT" "$@"\n')
        script.chmod(0o755)
        self.env = {"PATH": f"{self.dir}{os.pathsep}{os.environ['PATH']}"}

    def wait_held(self, timeout=WAIT):
        until(self.held.exists, "a git step held", timeout, every=0.02)

    def release(self, timeout=WAIT):
        # The held git creates `held` just before it opens the FIFO; until it has, opening
        # the writing end without blocking fails with ENXIO.
        def gate_open():
            try:
                return (os.open(self.gate, os.O_WRONLY | os.O_NONBLOCK),)  # fd 0 is true too
            except OSError as error:
                if error.errno != errno.ENXIO:
                    raise
                return None

        (fd,) = until(gate_open, "the held git step reading its gate", timeout, every=0.02)
        os.write(fd, b"go\n")
        os.close(fd)

    def let_go(self):
        """For a test's clean-up: lets a run that is held go, and does nothing otherwise, so
        that no held git outlives the test."""
        try:
            fd = os.open(self.gate, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            assert error.errno == errno.ENXIO, error
            return
        os.write(fd, b"go\n")
        os.close(fd)


def hold_index_lock(work):
    """A real git holding .git/index.lock in `work`: `commit -a` keeps it while its editor
    runs (an edit of README.md for it to commit). End it with end_holder()."""
    (work / "README.md").write_text("edited locally\n")
    holder = subprocess.Popen([REAL_GIT, "commit", "-a", "-q"], cwd=work,
                              env=dict(os.environ, GIT_EDITOR="sleep 60;:"),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    lock = work / ".git" / "index.lock"
    until(lock.exists, "git commit taking the index lock", every=0.02)
    return holder


def end_holder(holder):
    if holder.poll() is None:
        os.killpg(holder.pid, signal.SIGKILL)  # its own session: the editor goes too
    holder.wait(timeout=WAIT)
