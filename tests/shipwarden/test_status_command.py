"""The `shipwarden-status` command, run as users run it (scripts/shipwarden-status in a child
process): its health verdict and thresholds on documents of known age, what it says when there
is no readable document, its options, its JSON; and --check-now against a real running
watcher, including the processes it must refuse to signal."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

import shipwarden
from entry_support import WAIT, WATCHER_ARGV, Child, watcher_env
from gitfixtures import git, git_env, repos  # noqa: F401 (fixtures)

ROOT = pathlib.Path(__file__).resolve().parents[2]
COMMAND = ROOT / "scripts" / "shipwarden-status"


def status_cmd(*args, env=None):
    base = {k: v for k, v in os.environ.items() if not k.startswith("QUOLVAT_AUTO_DEPLOY_")}
    base.update(SHIPWARDEN_PYTHON=sys.executable,
                PYTHONPATH=str(pathlib.Path(shipwarden.__file__).parent), **(env or {}))
    return subprocess.run([str(COMMAND), *args], env=base, capture_output=True, text=True,
                          timeout=WAIT + 30)


def stamp(ago):
    t = time.time() - ago
    return {"epoch": round(t, 3), "iso": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))}


class Ago(float):
    """A time this many seconds before the document is made (tables are built earlier)."""


def resolve(value):
    if isinstance(value, Ago):
        return stamp(value)
    if isinstance(value, dict):
        return {k: resolve(v) for k, v in value.items()}
    return value


def document(**fields):
    """A version 1 document of a watcher checking every minute, last checked 10 s ago."""
    doc = {
        "version": 1, "state": "waiting", "repo": "/app", "branch": "main", "interval": 60,
        "jitter": 0.0, "pid": 4242, "pid_start": None, "host": "web-1", "check_now": False,
        "started": stamp(7200), "updated": stamp(10), "local_head": "a" * 40,
        "remote_head": "a" * 40, "last_check": stamp(10), "last_success": stamp(10),
        "last_update": None, "consecutive_failures": 0, "last_error": None,
        "next_check": stamp(-50),
    }
    doc.update(fields)
    return resolve(doc)


@pytest.fixture
def write_doc(tmp_path):
    path = tmp_path / "status.json"

    def write(doc):
        path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
        return path

    return write


HOUR = 3600
HOURLY = {"interval": HOUR}
FAILED = {"message": "Could not determine remote HEAD, will retry next cycle", "at": Ago(5)}
HEALTH = [
    ("fresh", {}, [], 0, ""),
    # Ages in hours: the messages stay the same while the command starts (slowly, under the
    # debug interpreter).
    ("last success older than three intervals", {**HOURLY, "last_success": Ago(3.5 * HOUR)},
     [], 1, "last successful check 3h 30m ago (limit 3h 0m)"),
    ("jitter widens each interval",
     {**HOURLY, "last_success": Ago(3.5 * HOUR), "jitter": 0.5}, [], 0, ""),
    ("the limit in intervals is settable", {**HOURLY, "last_success": Ago(3.5 * HOUR)},
     ["--max-intervals", "4"], 0, ""),
    ("two failures in a row", {"consecutive_failures": 2, "last_error": FAILED}, [], 1,
     "2 checks in a row failed, the last with: "
     "Could not determine remote HEAD, will retry next cycle"),
    ("one failure is not yet a pattern", {"consecutive_failures": 1, "last_error": FAILED},
     [], 0, ""),
    ("the failure count is settable", {"consecutive_failures": 2}, ["--max-failures=3"], 0, ""),
    ("no check yet, shortly after the start",
     {"started": Ago(30), "last_check": None, "last_success": None}, [], 0, ""),
    ("no successful check since a start long ago",
     {**HOURLY, "started": Ago(5 * HOUR), "last_success": None}, [], 1,
     "no successful check in the 5h 0m since the start (limit 3h 0m)"),
    ("an interval of 0 counts as a second", {"interval": 0, "last_success": Ago(30)},
     ["--max-intervals", "60"], 0, ""),
    ("an interval of 0 still ages", {"interval": 0, "last_success": Ago(2 * HOUR)}, [], 1,
     "last successful check 2h 0m ago (limit 3s)"),
    # Liveness: an unreachable remote is no reason to restart the application.
    ("liveness: a watcher checking in vain is alive",
     {"last_success": Ago(1000), "last_check": Ago(5), "consecutive_failures": 9},
     ["--liveness"], 0, ""),
    ("liveness: a watcher that stopped checking", {**HOURLY, "last_check": Ago(4 * HOUR)},
     ["--liveness"], 1, "last check 4h 0m ago (limit 3h 0m)"),
]


@pytest.mark.parametrize("fields, args, rc, problem", [h[1:] for h in HEALTH],
                         ids=[h[0] for h in HEALTH])
def test_health_verdict_and_thresholds(write_doc, fields, args, rc, problem):
    path = write_doc(document(**fields))
    done = status_cmd("--file", str(path), *args)
    assert done.returncode == rc, done.stdout + done.stderr
    first = done.stdout.splitlines()[0]
    assert first == ("shipwarden watcher: healthy" if rc == 0 else "shipwarden watcher: UNHEALTHY")
    if problem:
        assert done.stdout.splitlines()[1] == "  ! " + problem
    verdict = json.loads(status_cmd("--json", "--file", str(path), *args).stdout)
    assert verdict["healthy"] is (rc == 0)
    assert verdict["problems"] == ([problem] if problem else [])


def test_the_status_for_a_person(write_doc):
    update = {"from": "a" * 40, "to": "b" * 40, "at": stamp(7200), "restart": True}
    path = write_doc(document(last_update=update, local_head="b" * 40, remote_head="b" * 40,
                              last_error={"message": "Watcher error: boom", "at": stamp(3 * 3600)},
                              jitter=0.1, check_now=True, state="held_back", interval=3600,
                              last_check=stamp(7200), last_success=stamp(7200)))
    done = status_cmd("--file", str(path))
    assert done.returncode == 0
    rows = done.stdout.splitlines()
    assert rows[1].startswith("  state         held back, next check in ")
    assert rows[2:] == [
        "  repository    /app, branch main",
        "  interval      every 3600s, jitter 0.1",
        "  watcher       pid 4242 on web-1, up 2h 0m, answers check-now",
        "  heads         local bbbbbbbb, remote bbbbbbbb",
        "  last check    2h 0m ago, successful 2h 0m ago",
        "  last update   aaaaaaaa -> bbbbbbbb 2h 0m ago, restarted",
        "  failures      none in a row",
        "  last error    3h 0m ago: Watcher error: boom",
    ]


def test_json_carries_the_document_and_the_verdict(write_doc):
    doc = document(state="failing", consecutive_failures=5)
    path = write_doc(doc)
    done = status_cmd("--json", env={"QUOLVAT_AUTO_DEPLOY_STATUS_FILE": str(path)})
    assert done.returncode == 1
    out = json.loads(done.stdout)
    assert out == {"healthy": False, "problems": ["5 checks in a row failed"], "file": str(path),
                   "status": doc}


@pytest.mark.parametrize("content, problem", [
    (None, "cannot read the status file {path}: No such file or directory"),
    ("{\"version\": 1", "the status file {path} is not a status document"),
    (json.dumps(document(version=2)), "the status file {path} is not a version 1 status document"),
    ("[1]", "the status file {path} is not a version 1 status document"),
], ids=["missing", "torn", "newer version", "not an object"])
def test_an_unreadable_document_is_unhealthy(tmp_path, content, problem):
    path = tmp_path / "status.json"
    if content is not None:
        path.write_text(content)
    done = status_cmd(env={"QUOLVAT_AUTO_DEPLOY_STATUS_FILE": str(path)})
    assert (done.returncode, done.stdout) == (
        1, "shipwarden watcher: UNHEALTHY\n  ! " + problem.format(path=path) + "\n")
    verdict = json.loads(status_cmd("--json", "--file", str(path)).stdout)
    assert verdict["status"] is None and verdict["problems"] == [problem.format(path=path)]


def test_the_option_wins_over_the_setting_and_one_of_them_is_needed(write_doc, tmp_path):
    path = write_doc(document())
    done = status_cmd("--file", str(path),
                      env={"QUOLVAT_AUTO_DEPLOY_STATUS_FILE": str(tmp_path / "elsewhere")})
    assert done.returncode == 0
    done = status_cmd()
    assert done.returncode == 1 and done.stdout.endswith(
        "! no status file: set QUOLVAT_AUTO_DEPLOY_STATUS_FILE for the watcher, or pass --file\n")


@pytest.mark.parametrize("args, problem", [
    (["--bogus"], "unknown argument '--bogus'"),
    (["--json=yes"], "unknown argument '--json=yes'"),
    (["--file"], "option --file needs a value"),
    (["--max-failures", "0"], "--max-failures needs a whole number of at least 1, not '0'"),
    (["--max-intervals=-1"], "--max-intervals needs a positive number, not '-1'"),
    (["--timeout", "soon"], "--timeout needs a positive number, not 'soon'"),
    (["--no-wait"], "--no-wait goes with --check-now"),
    (["--liveness", "--max-failures", "3"],
     "--liveness does not count failures: leave out --max-failures"),
])
def test_usage_errors(args, problem):
    done = status_cmd(*args)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("usage: shipwarden-status ")
    assert done.stderr.endswith(f"\nshipwarden-status: {problem}\n")


def test_help():
    done = status_cmd("--help")
    assert done.returncode == 0 and done.stdout.startswith("usage: shipwarden-status ")
    assert "--check-now" in done.stdout and done.stderr == ""


# ---- --check-now -------------------------------------------------------------------------

def wait_for_state(path, state):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            if json.loads(path.read_text())["state"] == state:
                return
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    raise AssertionError(f"the status file never said {state!r}")


@pytest.mark.slow
def test_check_now_makes_a_real_watcher_check_at_once(repos, tmp_path):
    status = tmp_path / "run" / "status.json"
    env = dict(watcher_env(repos.work, QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(status)),
               QUOLVAT_AUTO_DEPLOY_INTERVAL="3600")
    with Child(WATCHER_ARGV, env) as watcher:
        wait_for_state(status, "waiting")
        docs = repos.push({"README.md": "v2\n"}, "docs")
        done = status_cmd("--check-now", "--file", str(status))
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        assert lines[:2] == [f"Check requested of the watcher (pid {watcher.proc.pid})",
                             "shipwarden watcher: healthy"]
        assert "  heads         local {0}, remote {0}".format(docs[:8]) in lines
        assert repos.head() == docs
        watcher.wait_for("Check requested, checking now")
        watcher.wait_for("Only non-code files changed (['README.md']), no restart needed")

        # Asked without waiting, then the code push restarts: the last document says so.
        code = repos.push({"app/main.py": "print('v2')\n"}, "code")
        done = status_cmd("--check-now", "--no-wait", "--file", str(status))
        assert (done.returncode, done.stdout) == (
            0, f"Check requested of the watcher (pid {watcher.proc.pid})\n")
        assert watcher.proc.wait(timeout=WAIT) == -signal.SIGTERM
    doc = json.loads(status.read_text())
    assert (doc["state"], doc["local_head"]) == ("restarting", code)


def start_ticks(pid):
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return int(stat[stat.rindex(")") + 2:].split()[19])


@pytest.fixture
def bystander():
    """A live process that is not the watcher; SIGUSR1 would end it."""
    proc = subprocess.Popen(["sleep", "120"])
    yield proc
    proc.kill()
    proc.wait()


def dead_pid():
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


REFUSALS = [
    ("another process under the pid", lambda p: {"pid_start": start_ticks(p) + 1},
     "pid {pid} is not the watcher that wrote the status file"),
    ("a stale file", lambda p: {"updated": Ago(3600)},
     "the status file is stale (written 1h 0m ago)"),
    ("a watcher without check-now", lambda p: {"check_now": False},
     "the watcher (pid {pid}) does not answer check-now"),
    ("no such process", lambda p: {"pid": dead_pid(), "pid_start": None},
     "no process with pid {pid} here"),
    ("no pid", lambda p: {"pid": None}, "the status file names no watcher process"),
]


@pytest.mark.parametrize("fields, problem", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_check_now_refuses_what_may_not_be_the_watcher(write_doc, bystander, fields, problem):
    # Everything else in the document matches the bystander, as a leftover file might.
    doc = document(pid=bystander.pid, pid_start=start_ticks(bystander.pid), check_now=True,
                   updated=stamp(1))
    doc.update(resolve(fields(bystander.pid)))
    path = write_doc(doc)
    done = status_cmd("--check-now", "--file", str(path))
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "shipwarden-status: no check requested: " + problem.format(
        pid=doc["pid"]) + "\n"
    time.sleep(0.2)
    assert bystander.poll() is None  # never signalled


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file away needs root")
def test_check_now_refuses_a_file_written_by_another_user(write_doc, bystander):
    path = write_doc(document(pid=bystander.pid, pid_start=start_ticks(bystander.pid),
                              check_now=True, updated=stamp(1)))
    os.chown(path, 65534, 65534)
    done = status_cmd("--check-now", "--file", str(path))
    assert done.returncode == 1 and done.stderr.endswith(
        f"the status file's owner is not the user pid {bystander.pid} runs as\n")
    assert bystander.poll() is None
