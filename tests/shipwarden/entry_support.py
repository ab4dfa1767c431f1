"""Shared pieces of the entry-point tests: the watcher as a child process in its own
session with its output read as it comes, a stand-in application for the entry script, and
a `subprocess` stand-in that records every git child. (Repositories and git commands:
tests/gitfixtures.py.)"""

import asyncio
import os
import pathlib
import signal
import subprocess
import sys

from line_reader import LineReader

WAIT = 30  # seconds for any one step; the watcher polls every second


def run_scripted_loop(monkeypatch, log, get_remote_head, interval, local_head):
    """The real watch loop in this process with its log and git queries replaced: the remote
    head comes from get_remote_head (which ends the run by raising), the local head is fixed.
    A watchdog cancels the loop if a wait is never cut short."""
    import shipwarden

    monkeypatch.setattr(shipwarden, "log", log)
    monkeypatch.setattr(shipwarden, "get_local_head", lambda repo: local_head)
    monkeypatch.setattr(shipwarden, "get_remote_head", get_remote_head)

    async def main():
        task = asyncio.create_task(shipwarden.watch_loop("/srv/app", "main", interval))
        watchdog = asyncio.get_running_loop().call_later(WAIT, task.cancel)
        try:
            return await task
        finally:
            watchdog.cancel()

    return asyncio.run(main())


def _settings_table():
    import shipwarden

    return shipwarden._settings()


# Every setting the watcher reads, as its one table declares them.
QUOLVAT_VARS = tuple(s["name"] for s in _settings_table())
# The opt-in ones, beside the contract's five.
OPT_IN = tuple(s["name"] for s in _settings_table() if not s["contract"])


# A stand-in application for the entry script: `python FAKE_APP READY [--exit STATUS] [ARG...]`
# writes READY (its pid, process group and arguments, whole, by rename), then ends with STATUS
# or sleeps until it is ended.
FAKE_APP = """\
import json, os, pathlib, sys, time
ready = pathlib.Path(sys.argv[1])
info = {"pid": os.getpid(), "pgid": os.getpgrp(), "argv": sys.argv[2:]}
ready.with_suffix(".tmp").write_text(json.dumps(info))
ready.with_suffix(".tmp").rename(ready)
if sys.argv[2:3] == ["--exit"]:
    sys.exit(int(sys.argv[3]))
time.sleep(300)
"""


WATCHER_ARGV = [sys.executable, "-c", "import shipwarden; shipwarden.main()"]


def watcher_env(repo, **extra):
    """The environment of a watcher child that imports the built module and checks `repo`
    every second, with its output unbuffered so that the lines arrive as they are logged."""
    import shipwarden

    return dict(os.environ, PYTHONPATH=str(pathlib.Path(shipwarden.__file__).parent),
                PYTHONUNBUFFERED="1", QUOLVAT_AUTO_DEPLOY_REPO=str(repo),
                QUOLVAT_AUTO_DEPLOY_INTERVAL="1", **extra)


SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"


def supervisor_env(repo, **extra):
    """The environment of deploy/entrypoint.sh, the supervisor, on the working copy `repo` with
    rollback on: the real watcher and hooks commands on this interpreter and the built module,
    output unbuffered. `extra` adds settings or puts a stand-in in a command's place."""
    import shipwarden

    env = dict(os.environ, PYTHONUNBUFFERED="1",
               PYTHONPATH=str(pathlib.Path(shipwarden.__file__).parent),
               SHIPWARDEN_PYTHON=sys.executable, SHIPWARDEN_WATCH=str(SCRIPTS / "shipwarden-watch"),
               SHIPWARDEN_ROLLBACK=str(SCRIPTS / "shipwarden-rollback"),
               QUOLVAT_AUTO_DEPLOY_REPO=str(repo), QUOLVAT_AUTO_DEPLOY_ROLLBACK="1")
    env.update(extra)
    return env


def process_stats():
    """(pid, the fields of its /proc/PID/stat after the command name: state, ppid, pgrp,
    session, ...) for every process there is now."""
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            yield int(stat.parent.name), stat.read_text().rpartition(")")[2].split()
        except OSError:  # ended meanwhile
            continue


def holders_left(session, pipe_inode):
    """The processes of `session` that hold the pipe `pipe_inode` open while they wait for
    something (pid -> command line): what keeps a command's output open after it ended. A
    process that was told to go with KILL may still be on its way out; it is never waiting."""
    pipe = f"pipe:[{pipe_inode}]"
    found = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            if int(fields[3]) != session or fields[0] != "S":
                continue  # another session, or not waiting (a KILLed one is never asleep)
            if any(os.readlink(fd) == pipe for fd in (entry / "fd").iterdir()):
                found[int(entry.name)] = (entry / "cmdline").read_bytes().replace(
                    b"\0", b" ").decode(errors="replace")
        except OSError:  # ended meanwhile
            pass
    return found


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

    def holders_left(self):
        """Once the child has ended: see holders_left()."""
        assert self.proc.poll() is not None
        return holders_left(self.proc.pid, os.fstat(self.proc.stdout.fileno()).st_ino)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)  # the child's own session, never ours
        self.proc.wait(timeout=WAIT)
        self._output.join(WAIT)
        self.proc.stdout.close()
        self._output.drain()  # what came after the last wait_for


def given_token(env):
    """The token a network command's environment hands git (None for none), while that
    command runs: its credential helper prints it from a file that lives as long as the
    command, or, where no such file could be made, from SHIPWARDEN_GIT_TOKEN."""
    if env is None:
        return None
    if "SHIPWARDEN_GIT_TOKEN_FILE" in env:
        return pathlib.Path(env["SHIPWARDEN_GIT_TOKEN_FILE"]).read_text()
    return env.get("SHIPWARDEN_GIT_TOKEN")


class Recorder:
    """Stands in for the module's `subprocess`: records (argv, keywords) of every git child,
    the keywords of its Popen call and of its communicate call in one dict.

    Network commands are answered without running anything; everything else runs the real
    git, so reads of the working copy see the real repository. For each network command,
    `given` gets the token it was handed (given_token), and `during(env)`, when set, runs with
    its environment while it runs."""

    def __init__(self, network_result=(0, "", "")):
        self.runs = []
        self.given = []
        self.during = None
        self.network_result = network_result
        self.DEVNULL = subprocess.DEVNULL
        self.PIPE = subprocess.PIPE
        self.TimeoutExpired = subprocess.TimeoutExpired

    def Popen(self, argv, **kwargs):
        keywords = dict(kwargs)
        self.runs.append((list(argv), keywords))
        if argv[1:2] in (["fetch"], ["ls-remote"]):
            self.given.append(given_token(kwargs.get("env")))
            if self.during is not None:
                self.during(kwargs.get("env"))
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
