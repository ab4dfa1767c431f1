"""Shared pieces of the entry-point tests: an isolated git set-up, working copies with an
origin, and a `subprocess` stand-in that records every run."""

import subprocess

QUOLVAT_VARS = (
    "QUOLVAT_AUTO_DEPLOY_DISABLE",
    "QUOLVAT_AUTO_DEPLOY_REPO",
    "QUOLVAT_AUTO_DEPLOY_BRANCH",
    "QUOLVAT_AUTO_DEPLOY_INTERVAL",
    "QUOLVAT_AUTO_DEPLOY_GIT_TOKEN",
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


class Recorder:
    """Stands in for the module's `subprocess`: records (argv, keywords) of every run.

    Network commands are answered without running anything; everything else runs the real
    git, so reads of the working copy see the real repository."""

    def __init__(self, network_result=(0, "", "")):
        self.runs = []
        self.network_result = network_result
        self.DEVNULL = subprocess.DEVNULL
        self.TimeoutExpired = subprocess.TimeoutExpired

    def run(self, argv, **kwargs):
        self.runs.append((list(argv), dict(kwargs)))
        if argv[1:2] in (["fetch"], ["ls-remote"]):
            rc, out, err = self.network_result
            return subprocess.CompletedProcess(argv, rc, out, err)
        return subprocess.run(argv, **kwargs)

    def commands(self):
        return [argv[1:] for argv, _ in self.runs]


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
