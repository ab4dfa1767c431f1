"""The `shipwarden-status` command: its health verdict and thresholds on documents of known age
(the module's one rule set, run in-process as a table), including a watcher whose process is
gone, one that stopped and a document from the future; what it says for every file that is not
a status document, hostile ones included; its options and its JSON; the installed command run
as users run it; and --check-now against a real running watcher, including the processes it
must refuse to signal."""

import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

import shipwarden
from entry_support import WAIT, WATCHER_ARGV, Child, watcher_env
from kit import until
from status_support import (ROOT, Ago, Both, bystander, dead_pid, document, pid_ns,  # noqa: F401 (fixtures)
                            resolve, signalled, stamp, start_ticks, this_clock, wait_for_state,
                            write_doc)

HOUR = 3600
HOURLY = {"interval": HOUR}
TEN_S = {"interval": 10}
FAILED = {"message": "Could not determine remote HEAD, will retry next cycle", "at": Ago(5)}
AHEAD = ("the status file is dated 1h 0m ahead of this clock (the clock went back, or another "
         "machine wrote it)")
ME = {"pid": os.getpid, "pid_start": lambda: start_ticks(os.getpid()), "pid_ns": pid_ns}
HEALTH = [
    ("fresh", {}, [], 0, ""),
    # Ages in hours: the messages stay the same however slowly the test runs.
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
    ("a failure count beyond any", {"consecutive_failures": 2**62},
     ["--max-failures", "9" * 30, "--max-intervals", "1e308"], 0, ""),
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
    # Whether the watcher still runs, told by its pid, start time and PID namespace.
    ("the watcher's process runs", ME, [], 0, ""),
    ("the watcher's process is gone", {**ME, "pid": dead_pid}, [], 1,
     "the watcher (pid {pid}) is not running"),
    ("another process has the pid", {**ME, "pid_start": lambda: start_ticks(os.getpid()) + 1},
     ["--liveness"], 1, "the watcher (pid {pid}) is not running"),
    ("another PID namespace cannot tell", {**ME, "pid": dead_pid, "pid_ns": "pid:[1]"}, [], 0,
     ""),
    ("a writer without its start time cannot tell", {**ME, "pid": dead_pid, "pid_start": None},
     [], 0, ""),
    ("a clean stop", {"state": "stopped", "updated": Ago(2 * HOUR), "next_check": None},
     ["--liveness"], 1, "the watcher (pid 4242) stopped 2h 0m ago"),
    # A clock stepped back: every age would be negative, fresh for as long as the step.
    ("written in the future", {"updated": Ago(-HOUR), "last_check": Ago(-HOUR),
                               "last_success": Ago(-HOUR)}, [], 1, AHEAD),
    ("a successful check in the future", {"last_success": Ago(-HOUR)}, [], 1, AHEAD),
    ("liveness: a check in the future", {"last_check": Ago(-HOUR)}, ["--liveness"], 1, AHEAD),
    ("a clock a moment behind the writer's", {"updated": Ago(-2), "last_success": Ago(-2)}, [],
     0, ""),
    # Written on this reader's boot clock: its readings decide, whatever the wall clock did
    # since (here it was stepped: the wall clock's times say otherwise). Boot-clock ages are
    # at most a minute: the boot clock starts at the machine's boot.
    ("this boot clock: a step forward",
     {**TEN_S, "boot": this_clock, "updated": Both(4 * HOUR, 5),
      "last_success": Both(4 * HOUR, 5)}, [], 0, ""),
    ("this boot clock: a step back",
     {**TEN_S, "boot": this_clock, "updated": Both(-HOUR, 5), "last_success": Both(-HOUR, 60)},
     [], 1, re.compile(r"last successful check 1m [01]s ago \(limit 30s\)")),
    # Another boot's (or time namespace's) readings say nothing here: the wall clock decides.
    ("another boot's clock", {**TEN_S, "boot": lambda: dict(this_clock(), boot_id="0" * 36),
                              "last_success": Both(5, 50)}, [], 0, ""),
    ("another time namespace's clock",
     {**TEN_S, "boot": lambda: dict(this_clock(), time_ns="time:[1]"),
      "last_success": Both(HOUR, 5)}, [], 1, "last successful check 1h 0m ago (limit 30s)"),
    # The commit the application runs, as its supervisor recorded it.
    ("the application runs HEAD", {"application_head": "a" * 40}, [], 0, ""),
    ("the application runs another commit", {"application_head": "b" * 40}, [], 1,
     "the application runs bbbbbbbb, not HEAD aaaaaaaa"),
    ("liveness: the application runs another commit", {"application_head": "b" * 40},
     ["--liveness"], 0, ""),
]


@pytest.mark.parametrize("fields, args, rc, problem", [h[1:] for h in HEALTH],
                         ids=[h[0] for h in HEALTH])
def test_health_verdict_and_thresholds(status, write_doc, fields, args, rc, problem):
    doc = document(**{k: v for k, v in fields.items() if k != "boot"})
    doc.update(resolve(fields.get("boot", dict)))
    if isinstance(problem, str):
        problem = re.compile(re.escape(problem.format(**doc)))
    path = write_doc(doc)
    code, out, err = status("--file", str(path), *args)
    assert (code, err) == (rc, ""), out
    lines = out.splitlines()
    assert lines[0] == ("shipwarden watcher: healthy" if rc == 0 else "shipwarden watcher: UNHEALTHY")
    if problem.pattern:
        assert problem.fullmatch(lines[1][len("  ! "):]) and lines[1].startswith("  ! "), lines
    code, out, _ = status("--json", "--file", str(path), *args)
    verdict = json.loads(out)
    assert code == rc and verdict["healthy"] is (rc == 0)
    assert len(verdict["problems"]) == (1 if problem.pattern else 0)
    assert all(problem.fullmatch(p) for p in verdict["problems"])


def not_a_document(why):
    return "the status file {path} is not a status document: " + why


def link_to(target):
    return lambda path: path.symlink_to(target)


def content(data):
    return lambda path: path.write_bytes(data if isinstance(data, bytes) else data.encode())


def with_fields(**fields):
    return lambda path: path.write_text(json.dumps(document(**fields)))


TIME = "'started.epoch' is not a time from 1970 to 9999"
BAD_INPUT = [
    # Never followed: the command would otherwise read /dev/zero without end.
    ("a link to /dev/zero", link_to("/dev/zero"), "it is a symbolic link (not followed)"),
    ("a link to a document", lambda p: (p.with_name("real.json").write_text(
        json.dumps(document())), p.symlink_to("real.json")), "it is a symbolic link (not followed)"),
    ("a FIFO", os.mkfifo, "it is not a regular file"),  # it would wait for a writer for ever
    ("a directory", os.mkdir, "it is not a regular file"),
    ("larger than the limit", content(b" " * (1 << 20) + b"{}"), "it is larger than 1 MiB"),
    ("nested 100,000 deep", content("[" * 100_000 + "]" * 100_000),
     "nested deeper than 16 levels"),
    ("a NaN time", with_fields(started={"epoch": float("nan"), "iso": "?"}), TIME),
    ("an infinite time", content(json.dumps(document()).replace(
        '"started": {"epoch": ', '"started": {"epoch": 1e999, "x": ')), TIME),
    ("a huge time", with_fields(started={"epoch": 1e300, "iso": "?"}), TIME),
    ("a time before 1970", with_fields(started={"epoch": -1, "iso": "?"}), TIME),
    ("a pid beyond any", with_fields(pid=10**30), "'pid' is not a whole number"),
    ("a number of 5,000 digits", content(json.dumps(document()).replace(
        '"pid": 4242', '"pid": ' + "9" * 5000)), None),
    ("a state of no version", with_fields(state="sleeping"),
     "'state' is not one of the states of version 1"),
    ("a key missing", lambda p: p.write_text(json.dumps(
        {k: v for k, v in document().items() if k != "updated"})), "'updated' is missing"),
    ("true for a count", with_fields(consecutive_failures=True),
     "'consecutive_failures' is not a whole number"),
    ("a lone surrogate for text", content(json.dumps(document()).replace(
        '"repo": "/app"', '"repo": "\\ud800"')), "'repo' is not text"),
    ("a time that is no object", with_fields(last_check=1.5), "'last_check' is not a time"),
    ("a boot reading that is no number", with_fields(
        updated={"epoch": 1, "iso": "?", "boot": "soon"}),
     "'updated.boot' is not a number of seconds or null"),
    ("a wrong type inside", with_fields(last_update={"from": 1, "to": "b", "at": Ago(1),
                                                     "restart": False}),
     "'last_update.from' is not text"),
]


@pytest.mark.parametrize("make, why", [b[1:] for b in BAD_INPUT], ids=[b[0] for b in BAD_INPUT])
def test_what_is_not_a_status_document_gets_one_line(status, tmp_path, make, why):
    path = tmp_path / "status.json"
    make(path)
    problem = (not_a_document(why) if why else
               "the status file {path} is not a status document").format(path=path)
    assert status("--file", str(path)) == (
        1, f"shipwarden watcher: UNHEALTHY\n  ! {problem}\n", "")
    code, out, _ = status("--json", "--file", str(path))
    assert code == 1 and json.loads(out)["problems"] == [problem]
    assert json.loads(out)["status"] is None


def test_a_device_named_directly_is_not_read(status):
    assert status("--file", "/dev/zero") == (
        1, "shipwarden watcher: UNHEALTHY\n  ! " + not_a_document("it is not a regular file")
        .format(path="/dev/zero") + "\n", "")


def test_a_document_without_the_keys_added_later_is_read(status, write_doc):
    doc = document()
    for key in ("pid_ns", "application_head"):  # added within version 1
        del doc[key]
    assert status("--file", str(write_doc(doc)))[0] == 0


def test_the_status_for_a_person(status, write_doc):
    update = {"from": "a" * 40, "to": "b" * 40, "at": stamp(7200), "restart": True}
    path = write_doc(document(last_update=update, local_head="b" * 40, remote_head="b" * 40,
                              last_error={"message": "Watcher error: boom", "at": stamp(3 * 3600)},
                              jitter=0.1, check_now=True, state="held_back", interval=3600,
                              last_check=stamp(7200), last_success=stamp(7200)))
    code, out, _ = status("--file", str(path))
    assert code == 0
    rows = out.splitlines()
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


def test_the_reason_of_the_last_error_is_shown(status, write_doc):
    error = {"message": "Could not determine remote HEAD, will retry next cycle",
             "at": stamp(60), "reason": "authentication"}
    code, out, _ = status("--file", str(write_doc(document(last_error=error))))
    assert code == 0 and out.splitlines()[-1] == (
        "  last error    1m 0s ago (authentication): Could not determine remote HEAD, will retry "
        "next cycle")


def test_json_carries_the_document_and_the_verdict(status, write_doc):
    doc = document(state="failing", consecutive_failures=5, unknown_later_key=[1])
    path = write_doc(doc)
    code, out, _ = status("--json", env={"QUOLVAT_AUTO_DEPLOY_STATUS_FILE": str(path)})
    assert code == 1
    assert json.loads(out) == {"healthy": False, "problems": ["5 checks in a row failed"],
                               "file": str(path), "status": doc}


@pytest.mark.parametrize("content, problem", [
    (None, "cannot read the status file {path}: No such file or directory"),
    ("{\"version\": 1", "the status file {path} is not a status document"),
    (json.dumps(document(version=2)), "the status file {path} is not a version 1 status document"),
    ("[1]", "the status file {path} is not a version 1 status document"),
], ids=["missing", "torn", "newer version", "not an object"])
def test_an_unreadable_document_is_unhealthy(status, tmp_path, content, problem):
    path = tmp_path / "status.json"
    if content is not None:
        path.write_text(content)
    problem = problem.format(path=path)
    assert status(env={"QUOLVAT_AUTO_DEPLOY_STATUS_FILE": str(path)}) == (
        1, "shipwarden watcher: UNHEALTHY\n  ! " + problem + "\n", "")
    verdict = json.loads(status("--json", "--file", str(path))[1])
    assert verdict["status"] is None and verdict["problems"] == [problem]


def test_the_option_wins_over_the_setting_and_one_of_them_is_needed(status, write_doc, tmp_path):
    path = write_doc(document())
    assert status("--file", str(path),
                  env={"QUOLVAT_AUTO_DEPLOY_STATUS_FILE": str(tmp_path / "elsewhere")})[0] == 0
    code, out, _ = status()
    assert code == 1 and out.endswith(
        "! no status file: set QUOLVAT_AUTO_DEPLOY_STATUS_FILE for the watcher, or pass --file\n")


@pytest.mark.parametrize("args, problem", [
    (["--bogus"], "unknown argument '--bogus'"),
    (["--json=yes"], "unknown argument '--json=yes'"),
    (["--file"], "option --file needs a value"),
    (["--max-failures", "0"], "--max-failures needs a whole number of at least 1, not '0'"),
    (["--max-intervals=-1"], "--max-intervals needs a positive number, not '-1'"),
    (["--max-intervals", "nan"], "--max-intervals needs a positive number, not 'nan'"),
    (["--timeout", "soon"], "--timeout needs a positive number, not 'soon'"),
    (["--no-wait"], "--no-wait goes with --check-now"),
    (["--liveness", "--max-failures", "3"],
     "--liveness does not count failures: leave out --max-failures"),
    (["--time", "5"], "unknown argument '--time'"),  # no abbreviations
])
def test_usage_errors(status, args, problem):
    code, out, err = status(*args)
    assert code == 2 and out == ""
    assert err.startswith("usage: shipwarden-status ")
    assert err.endswith(f"\nshipwarden-status: {problem}\n")


def test_help(status):
    code, out, err = status("--help")
    assert code == 0 and out.startswith("usage: shipwarden-status ")
    assert "--check-now" in out and err == ""


def test_the_installed_command(write_doc):
    """The shell script and the Python command beside it, as the image installs them; a
    working copy whose path is not UTF-8 is shown with its bytes."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUOLVAT_AUTO_DEPLOY_")}
    env.update(SHIPWARDEN_PYTHON=sys.executable, PYTHONIOENCODING="utf-8",
               PYTHONPATH=str(pathlib.Path(shipwarden.__file__).parent),
               QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(write_doc(document(repo="/srv/caf\udce9"))))
    command = [str(ROOT / "scripts" / "shipwarden-status")]
    done = subprocess.run(command, env=env, capture_output=True, timeout=WAIT + 30)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.startswith(b"shipwarden watcher: healthy\n  state         waiting, ")
    assert b"\n  repository    /srv/caf\xe9, branch main\n" in done.stdout
    done = subprocess.run(command + ["--bogus"], env=env, capture_output=True, text=True,
                          timeout=WAIT + 30)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.endswith("shipwarden-status: unknown argument '--bogus'\n")


# ---- a real watcher ----------------------------------------------------------------------

@pytest.mark.slow
def test_a_killed_watcher_is_unhealthy_at_once(repos, tmp_path, status):
    path = tmp_path / "status.json"
    env = dict(watcher_env(repos.work, QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(path)),
               QUOLVAT_AUTO_DEPLOY_INTERVAL="3600")
    with Child(WATCHER_ARGV, env) as watcher:
        wait_for_state(path, "waiting")
        assert status("--file", str(path))[0] == 0
        watcher.proc.kill()
        watcher.proc.wait(timeout=WAIT)
    code, out, _ = status("--file", str(path))
    assert code == 1 and out.splitlines()[1] == (
        f"  ! the watcher (pid {watcher.proc.pid}) is not running")
    assert json.loads(path.read_text())["state"] == "waiting"  # its last word, fresh


@pytest.mark.slow
def test_check_now_makes_a_real_watcher_check_at_once(repos, tmp_path, status):
    path = tmp_path / "run" / "status.json"
    env = dict(watcher_env(repos.work, QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(path)),
               QUOLVAT_AUTO_DEPLOY_INTERVAL="3600")
    with Child(WATCHER_ARGV, env) as watcher:
        wait_for_state(path, "waiting")
        docs = repos.push({"README.md": "v2\n"}, "docs")
        code, out, err = status("--check-now", "--file", str(path))
        assert code == 0, err
        lines = out.splitlines()
        assert lines[:2] == [f"Check requested of the watcher (pid {watcher.proc.pid})",
                             "shipwarden watcher: healthy"]
        assert "  heads         local {0}, remote {0}".format(docs[:8]) in lines
        assert repos.head() == docs
        watcher.wait_for("Check requested, checking now")
        watcher.wait_for("Only non-code files changed (['README.md']), no restart needed")

        # Asked without waiting, then the code push restarts: the last document says so.
        code = repos.push({"app/main.py": "print('v2')\n"}, "code")
        assert status("--check-now", "--no-wait", "--file", str(path)) == (
            0, f"Check requested of the watcher (pid {watcher.proc.pid})\n", "")
        assert watcher.proc.wait(timeout=WAIT) == -signal.SIGTERM
    doc = json.loads(path.read_text())
    assert (doc["state"], doc["local_head"]) == ("restarting", code)


def command_env(env):
    """`env` for the installed shipwarden-status command, with no status file setting."""
    env = {k: v for k, v in env.items() if k != "QUOLVAT_AUTO_DEPLOY_STATUS_FILE"}
    return dict(env, SHIPWARDEN_PYTHON=sys.executable,
                PYTHONPATH=str(pathlib.Path(shipwarden.__file__).parent))


def run_command(*args, env, prefix=()):
    """The installed command in a process of its own: (exit status, stdout, stderr)."""
    done = subprocess.run([*prefix, str(ROOT / "scripts" / "shipwarden-status"), *args],
                          env=env, capture_output=True, text=True, timeout=WAIT + 60)
    return done.returncode, done.stdout, done.stderr


@pytest.mark.slow
def test_ages_hold_across_a_stepped_wall_clock(repos, tmp_path, shifted_clock):
    """The watcher and the command in processes of their own (as the image's health check
    runs), on one wall clock that the test steps under both: the verdict's ages, check-now's
    staleness and its wait for the check come from the boot clock."""
    # Checking hourly, the watcher does not rewrite its document meanwhile.
    hourly = tmp_path / "hourly.json"
    env = dict(watcher_env(repos.work, QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(hourly)),
               QUOLVAT_AUTO_DEPLOY_INTERVAL="3600", **shifted_clock.env)
    command = command_env(env)
    with Child(WATCHER_ARGV, env):
        wait_for_state(hourly, "waiting")
        # Four hours forward, past the limit of three intervals: on the wall clock the last
        # check would be 4h old, and check-now would refuse the file as stale.
        shifted_clock.step(4 * HOUR)
        code, out, _ = run_command("--file", str(hourly), env=command)
        assert (code, out.splitlines()[0]) == (0, "shipwarden watcher: healthy"), out
        docs = repos.push({"README.md": "v2\n"}, "docs")
        code, out, err = run_command("--check-now", "--file", str(hourly), env=command)
        assert code == 0, err
        assert "  heads         local {0}, remote {0}".format(docs[:8]) in out.splitlines()
        # Eight hours back: on the wall clock the document would be dated 4h ahead.
        shifted_clock.step(-8 * HOUR)
        code, out, _ = run_command("--file", str(hourly), "--liveness", env=command)
        assert (code, out.splitlines()[0]) == (0, "shipwarden watcher: healthy"), out

    # A watcher that stalls (stopped, as a process frozen by its cgroup is) grows stale; the
    # clock then stepped back by as much as its document's age (and 2 s more, which reads as
    # a clock a moment behind the writer's) would make it look fresh on the wall clock.
    stalled = tmp_path / "stalled.json"
    env = dict(watcher_env(repos.work, QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(stalled)),
               **shifted_clock.env)
    with Child(WATCHER_ARGV, env) as watcher:
        watcher.wait_for("No new commits")
        wait_for_state(stalled, "waiting")
        os.kill(watcher.proc.pid, signal.SIGSTOP)
        try:
            until(lambda: run_command("--file", str(stalled), env=command)[0] == 1,
                  "the stalled watcher growing stale", WAIT)
            doc = json.loads(stalled.read_text())
            age = time.time() + shifted_clock.offset - doc["updated"]["epoch"]
            shifted_clock.step(-round(age) - 2)
            for args in ([], ["--liveness"]):
                code, out, _ = run_command("--file", str(stalled), *args, env=command)
                assert code == 1 and out.splitlines()[1].startswith("  ! last "), out
                assert out.splitlines()[1].endswith(" ago (limit 3s)"), out
        finally:
            os.kill(watcher.proc.pid, signal.SIGCONT)


def children(pid):
    return [int(c) for c in pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]


@pytest.mark.slow
def test_check_now_is_made_only_from_the_watchers_pid_namespace(repos, tmp_path):
    """A watcher in a PID namespace of its own, as in a container whose status file sits on a
    volume that another container shares: from outside, its pid names another process."""
    path = tmp_path / "status.json"
    env = dict(watcher_env(repos.work, QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(path)),
               QUOLVAT_AUTO_DEPLOY_INTERVAL="3600")
    # The shell is process 1 of the namespace and the watcher process 2 (never 1: check-now
    # never signals an init).
    argv = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
            "sh", "-c", '"$@" & wait', "sh", *WATCHER_ARGV]
    command = command_env(env)
    with Child(argv, env) as unshare:
        wait_for_state(path, "waiting")
        doc = json.loads(path.read_text())
        here = os.readlink("/proc/self/ns/pid")
        assert doc["pid"] == 2 and doc["pid_ns"] != here
        assert run_command("--check-now", "--file", str(path), env=command) == (
            1, "", f"shipwarden-status: no check requested: the watcher (pid 2) is in another "
            f"PID namespace ({doc['pid_ns']}, this command runs in {here}): run the command "
            "where the watcher runs\n")
        # Where the watcher runs (docker exec, here nsenter), the same file is answered.
        [init] = children(unshare.proc.pid)
        inside = ["nsenter", f"--target={init}", "--pid", "--mount", "--"]
        docs = repos.push({"README.md": "v2\n"}, "docs")
        code, out, err = run_command("--check-now", "--file", str(path), env=command,
                                     prefix=inside)
        assert code == 0, err
        lines = out.splitlines()
        assert lines[:2] == ["Check requested of the watcher (pid 2)",
                             "shipwarden watcher: healthy"]
        assert "  heads         local {0}, remote {0}".format(docs[:8]) in lines


REFUSALS = [
    ("another process under the pid", lambda p: {"pid_start": start_ticks(p) + 1},
     "pid {pid} is not the watcher that wrote the status file"),
    # Without a start time the pid alone may name anyone by now.
    ("no start time", lambda p: {"pid_start": None},
     "the status file does not give the watcher's start time"),
    ("a stale file", lambda p: {"updated": Ago(3600)},
     "the status file is stale (written 1h 0m ago)"),
    ("a watcher without check-now", lambda p: {"check_now": False},
     "the watcher (pid {pid}) does not answer check-now"),
    ("no such process", lambda p: {"pid": dead_pid()}, "no process with pid {pid} here"),
    ("pid 1", lambda p: {"pid": 1}, "the status file names no watcher process"),
    ("no pid", lambda p: {"pid": None},
     "the status file {path} is not a status document: 'pid' is not a whole number"),
    ("a stopped watcher", lambda p: {"state": "stopped"},
     "the watcher (pid {pid}) has stopped"),
    # The bystander has the pid and the start time, as a process in another container may.
    ("another PID namespace", lambda p: {"pid_ns": "pid:[1]"},
     "the watcher (pid {pid}) is in another PID namespace (pid:[1], this command runs in "
     "{here}): run the command where the watcher runs"),
    ("no PID namespace", lambda p: {"pid_ns": None},
     "the status file does not give the watcher's PID namespace"),
]


@pytest.mark.parametrize("fields, problem", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_check_now_refuses_what_may_not_be_the_watcher(status, write_doc, bystander, fields,
                                                       problem):
    # Everything else in the document matches the bystander, as a leftover file might.
    doc = document(pid=bystander.pid, pid_start=start_ticks(bystander.pid), pid_ns=pid_ns(),
                   check_now=True, updated=stamp(1))
    doc.update(resolve(fields(bystander.pid)))
    path = write_doc(doc)
    assert status("--check-now", "--file", str(path)) == (
        1, "", "shipwarden-status: no check requested: "
        + problem.format(pid=doc["pid"], path=path, here=pid_ns()) + "\n")
    assert not signalled(bystander)


def test_check_now_reads_no_document_through_a_link(status, write_doc, bystander):
    real = write_doc(document(pid=bystander.pid, pid_start=start_ticks(bystander.pid),
                              pid_ns=pid_ns(), check_now=True, updated=stamp(1)))
    link = real.with_name("link.json")
    link.symlink_to(real)
    code, out, err = status("--check-now", "--file", str(link))
    assert (code, out) == (1, "") and err.endswith("it is a symbolic link (not followed)\n")
    assert not signalled(bystander)


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file away needs root")
def test_check_now_refuses_a_file_written_by_another_user(status, write_doc, bystander):
    path = write_doc(document(pid=bystander.pid, pid_start=start_ticks(bystander.pid),
                              pid_ns=pid_ns(), check_now=True, updated=stamp(1)))
    os.chown(path, 65534, 65534)
    code, _, err = status("--check-now", "--file", str(path))
    assert code == 1 and err.endswith(
        f"the status file's owner is not the user pid {bystander.pid} runs as\n")
    assert not signalled(bystander)
