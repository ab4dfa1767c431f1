"""Status documents for the tests, built on the module's one schema (`_status_template`), and
the `shipwarden-status` command run in-process: scripts/shipwarden-status.py loaded as a
module and its main() called, with what it prints captured."""

import contextlib
import importlib.util
import io
import json
import os
import pathlib
import subprocess
import time

import pytest

import shipwarden
from kit import until

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "shipwarden-status.py"


def stamp(ago):
    t = time.time() - ago
    return {"epoch": round(t, 3), "iso": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))}


class Ago(float):
    """A time this many seconds before the document is made (tables are built earlier)."""


class Both:
    """A time `wall` seconds ago on the wall clock and `boot` seconds ago on the boot clock:
    the wall clock was stepped by the difference since."""

    def __init__(self, wall, boot):
        self.wall, self.boot = wall, boot


def this_clock():
    """The keys naming this process's boot clock, as a writer here records them."""
    return {"boot_id": pathlib.Path("/proc/sys/kernel/random/boot_id").read_text().strip(),
            "time_ns": os.readlink("/proc/self/ns/time")}


def resolve(value):
    if isinstance(value, Ago):
        return stamp(value)
    if isinstance(value, Both):
        return dict(stamp(value.wall),
                    boot=round(time.clock_gettime(time.CLOCK_BOOTTIME) - value.boot, 3))
    if isinstance(value, dict):
        return {k: resolve(v) for k, v in value.items()}
    if callable(value):
        return value()
    return value


def document(**fields):
    """A valid document of a watcher checking every minute, last checked 10 s ago: every key
    of the schema, with these values unless `fields` say otherwise (a callable is called)."""
    doc = shipwarden._status_template()
    doc.update(state="waiting", repo="/app", branch="main", interval=60, pid=4242, host="web-1",
               started=stamp(7200), updated=stamp(10), local_head="a" * 40,
               remote_head="a" * 40, last_check=stamp(10), last_success=stamp(10),
               next_check=stamp(-50))
    doc.update(fields)
    return resolve(doc)


def wait_for_state(path, state, wait=30):
    """Until the status file at `path` says `state`."""
    until(lambda: json.loads(path.read_text())["state"] == state,
          f"the status file saying {state!r}", wait, ignoring=(OSError, ValueError))


def start_ticks(pid):
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return int(stat[stat.rindex(")") + 2:].split()[19])


def pid_ns():
    return os.readlink("/proc/self/ns/pid")


def dead_pid():
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


@pytest.fixture
def bystander():
    """A live process that is not the watcher; SIGUSR1 would end it."""
    proc = subprocess.Popen(["sleep", "120"])
    yield proc
    proc.kill()
    proc.wait()


def signalled(proc):
    """Whether a signal has been sent to `proc` (a child of this process, not yet waited for)
    so far. kill() queues the signal before it returns, so one sent is still pending or has
    already ended the process: no wait tells more."""
    fields = dict(line.split(":", 1) for line in
                  pathlib.Path(f"/proc/{proc.pid}/status").read_text().splitlines())
    return (fields["State"].split()[0] in ("Z", "X") or int(fields["SigPnd"], 16) != 0
            or int(fields["ShdPnd"], 16) != 0)


def _load_command():
    spec = importlib.util.spec_from_file_location("shipwarden_status_command", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def command_module():
    return _load_command()


@pytest.fixture
def status(command_module, monkeypatch):
    """status(*argv, env={}): (exit status, stdout, stderr) of the command run in-process,
    with no QUOLVAT_AUTO_DEPLOY_* setting but those of `env`."""
    def run(*argv, env=None):
        for name in [k for k in os.environ if k.startswith("QUOLVAT_AUTO_DEPLOY_")]:
            monkeypatch.delenv(name)
        for name, value in (env or {}).items():
            monkeypatch.setenv(name, value)
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                rc = command_module.main(list(argv))
            except SystemExit as e:
                rc = e.code
        return rc, out.getvalue(), err.getvalue()

    return run


@pytest.fixture
def write_doc(tmp_path):
    path = tmp_path / "status.json"

    def write(doc):
        if isinstance(doc, bytes):
            path.write_bytes(doc)
        else:
            path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
        return path

    return write
