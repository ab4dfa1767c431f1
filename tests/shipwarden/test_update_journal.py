"""The update journal end to end: the real supervisor (deploy/entrypoint.sh), watcher
(scripts/shipwarden-watch), start-up steps (shipwarden-repair, shipwarden-rollback) and real
git, with self-heal and rollback on as in the image.

- A kill at each phase of an update, of the watcher alone (its git runs on, as an orphaned
  git does) or of everything (a kill of the container): after the next start the application
  runs one whole commit, the old or the new, and that commit is HEAD. Each phase is forced:
  a stand-in git first on PATH holds the step, and the watcher's restart trigger is held by
  the test's watcher command, which is the real one with that hold added.
- Restarts with no update keep the application's tracked edits, its untracked run-time files
  and a submodule that is not at its recorded commit.
- The loop's part on its own: a watcher started again while the application runs the commit
  an earlier watcher's update came from takes the restart that was due."""

import json
import os
import pathlib
import signal
import stat
import subprocess
import sys

import pytest

import shipwarden
from cycle_support import Run
from entry_support import WAIT, Child, process_stats, supervisor_env
from gitfixtures import GitHold, Repos, git, isolate_git
from journal_support import (journal_path, open_update, read_journal, submodule_elsewhere,
                             write_update)
from kit import until

ROOT = pathlib.Path(__file__).resolve().parents[2]
ENTRY = ROOT / "deploy" / "entrypoint.sh"

pytestmark = pytest.mark.slow

# The application: at its start it reports its pid, the commit it runs and how its working
# copy differs from that commit; `writes` also leaves run-time files and edits a tracked one
# (once), as an application does; then it runs until it is ended.
APP = """\
import json, os, pathlib, subprocess, sys, time
work, report, mode = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]

def git(*args):
    return subprocess.run(["git", "--no-optional-locks", *args], cwd=work, capture_output=True,
                          text=True, check=True).stdout

if mode == "writes" and not (work / "data.sqlite").exists():
    (work / "uploads").mkdir()
    (work / "uploads" / "a.png").write_bytes(b"PNG")
    (work / "data.sqlite").write_bytes(b"SQLite format 3")
    (work / "logs").mkdir()
    (work / "logs" / "app.log").write_text("started\\n")
    (work / "settings.json").write_text('{"theme": "dark"}\\n')
seen = {"pid": os.getpid(), "head": git("rev-parse", "HEAD").strip(),
        "differs": git("status", "--porcelain", "--untracked-files=no").splitlines(),
        "untracked": sorted(git("ls-files", "--others", "--exclude-standard").split())}
with report.open("a") as f:
    f.write(json.dumps(seen) + "\\n")
time.sleep(600)
"""

# The real shipwarden-watch.py, with its restart trigger held while TEST_HOLD_RESTART names a
# directory: the watcher has applied the update, recorded its restart as due and not yet
# announced or signalled it.
WATCHER = """\
import os, pathlib, runpy, sys
import shipwarden
watch = runpy.run_path(WATCH_PY)
watch["_keep_unused_signals"]()
watch["_announce_restarts"]()
hold = os.environ.get("TEST_HOLD_RESTART")
if hold:
    announced = shipwarden.trigger_restart

    def held(reason):
        place = pathlib.Path(hold)
        try:
            (place / "once").mkdir()
        except FileExistsError:
            return announced(reason)
        (place / "held").write_text("")
        (place / "release").read_text()  # a FIFO: until the test lets it go
        return announced(reason)

    shipwarden.trigger_restart = held
sys.exit(shipwarden._watch())
"""


class RestartHold:
    def __init__(self, root):
        self.dir = pathlib.Path(root) / "hold-restart"
        self.dir.mkdir()
        os.mkfifo(self.dir / "release")
        self.env = {"TEST_HOLD_RESTART": str(self.dir)}

    def wait_held(self):
        until((self.dir / "held").exists, "the restart held", every=0.02)

    def release(self):
        pass  # the hold lives in the watcher: it goes with it

    let_go = release


def session_processes(sid):
    return [pid for pid, fields in process_stats() if int(fields[3]) == sid and fields[0] not in "ZX"]


def kill_everything(sid):
    """SIGKILL of every process of the session, as a kill of the container ends them all: until
    none is left (one that forked meanwhile goes in the next round)."""
    def none_left():
        pids = session_processes(sid)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return not pids

    until(none_left, lambda: f"every process of the session gone (still running: "
          f"{session_processes(sid)})", every=0.02)


def watcher_pid(supervisor, command):
    for kid in pathlib.Path(f"/proc/{supervisor}/task/{supervisor}/children").read_text().split():
        try:
            if str(command) in pathlib.Path(f"/proc/{kid}/cmdline").read_bytes().decode():
                return int(kid)
        except OSError:
            pass
    raise AssertionError("no watcher runs")


@pytest.fixture
def deployment(tmp_path, monkeypatch):
    """start(hold env): the supervisor on a working copy with the image's self-heal and
    rollback, checking every second; gives the Child. reports() reads what the application saw
    at each start."""
    isolate_git(monkeypatch, tmp_path)
    world = Repos(tmp_path, {"app/main.py": "print('v1')\n", "settings.json": "{}\n"})
    (tmp_path / "app.py").write_text(APP)
    watcher = tmp_path / "watcher"
    watch_py = ROOT / "scripts" / "shipwarden-watch.py"
    watcher.write_text(f"#!{sys.executable}\nWATCH_PY = {str(watch_py)!r}\n" + WATCHER)
    watcher.chmod(0o755)
    report = tmp_path / "report"
    started = []

    def start(mode="reports", extra=None):
        env = supervisor_env(world.work, SHIPWARDEN_WATCH=str(watcher),
                             SHIPWARDEN_REPAIR=str(ROOT / "scripts" / "shipwarden-repair"),
                             QUOLVAT_AUTO_DEPLOY_INTERVAL="1", QUOLVAT_AUTO_DEPLOY_SELF_HEAL="1",
                             **(extra or {}))
        argv = ["sh", str(ENTRY), sys.executable, str(tmp_path / "app.py"), str(world.work),
                str(report), mode]
        started.append(Child(argv, env))
        return started[-1]

    def read():
        return [json.loads(line) for line in report.read_text().splitlines()] \
            if report.exists() else []

    def reports(count=None):
        if count is None:
            return read()
        return until(lambda: seen if len(seen := read()) >= count else None,
                     lambda: f"{count} starts of the application (so far {len(read())})",
                     every=0.02)

    yield world, start, reports, watcher
    for child in started:
        child.stop()


def update_hold(tmp_path, phase):
    if phase == "before the reset":
        return GitHold(tmp_path, "reset")
    if phase == "during the reset":
        # Where a kill of git's reset lands: it holds the index lock and has written the new
        # commit's first files, HEAD still the old one. Let go, it goes on as that git would.
        return GitHold(tmp_path, "reset",
                       before='set -C; : > .git/index.lock; set +C\n'
                              '"$REAL_GIT" show "$3:app/main.py" > app/main.py',
                       after="rm -f .git/index.lock")
    if phase == "during the clean":
        return GitHold(tmp_path, "clean")
    return RestartHold(tmp_path)


PHASES = ["before the reset", "during the reset", "during the clean",
          "after the clean, before the restart signal"]
# What the next start logs for each phase after a kill of everything: the repair finishes
# what the journal says was cut short; an applied update needs nothing.
REPAIRED = {
    "before the reset": ["the update {old} -> {new} was cut short while resetting: finishing it"],
    "during the reset": ["the update {old} -> {new} was cut short while resetting: finishing it",
                         "removed the lock(s) its reset left: {work}/.git/index.lock"],
    "during the clean": ["the update {old} -> {new} was cut short while cleaning: finishing it"],
    "after the clean, before the restart signal": [],
}


@pytest.mark.parametrize("killed", ["the watcher", "everything"])
@pytest.mark.parametrize("phase", PHASES)
def test_a_kill_at_each_phase_of_an_update(deployment, tmp_path, phase, killed):
    world, start, reports, watcher = deployment
    hold = update_hold(tmp_path, phase)
    try:
        kill_at(world, start, reports, watcher, hold, killed, phase)
    finally:
        hold.let_go()


def kill_at(world, start, reports, watcher, hold, killed, phase):
    old = world.first
    first = start(extra=hold.env)
    first.wait_for("No new commits")
    new = world.push({"app/main.py": "print('v2')\n", "app/added.py": "A = 1\n"}, "v2")
    hold.wait_held()
    assert open_update(world.work)["phase"] == {
        "before the reset": "resetting", "during the reset": "resetting",
        "during the clean": "cleaning"}.get(phase, "restart_due")
    if killed == "the watcher":
        os.kill(watcher_pid(first.proc.pid, watcher), signal.SIGKILL)
        hold.release()  # its git goes on
        # The supervisor starts the watcher again; it finishes the update if need be and takes
        # the restart that is due, since the application runs the old commit.
        assert first.proc.wait(timeout=WAIT) == 128 + signal.SIGTERM
        lines = first.output()
        assert f"The watcher ended with status {128 + signal.SIGKILL}; starting it again in 1s" \
            in "\n".join(lines)
        assert any(f"Triggering container restart: restart still due after the update "
                   f"{old[:8]} -> {new[:8]} (the application runs {old[:8]})" in line
                   for line in lines), lines
    else:
        kill_everything(first.proc.pid)
        first.proc.wait(timeout=WAIT)
    # The next start: the restart policy's.
    second = start()
    seen = reports(2)[-1]
    head = world.head()
    assert seen["head"] == head and head in (old, new)
    assert (seen["differs"], seen["untracked"]) == ([], [])
    if killed == "everything":
        second.wait_for("Current HEAD: ")
        repair = [line.partition("Start-up repair: ")[2] for line in second.lines
                  if "Start-up repair: " in line]
        assert repair == [line.format(old=old[:8], new=new[:8], work=world.work)
                          for line in REPAIRED[phase]], second.lines
    assert open_update(world.work) is None
    assert read_journal(world.work)["application"]["commit"] == head


def test_restarts_with_no_update_keep_what_the_application_made(deployment, tmp_path):
    world, start, reports, _ = deployment
    submodule_elsewhere(world, tmp_path)
    work = world.work
    head, sub = world.head(), git(work / "lib", "rev-parse", "HEAD")
    for n in (1, 2, 3):
        run = start("writes")
        seen = reports(n)[-1]
        run.wait_for("No new commits")
        os.kill(run.proc.pid, signal.SIGTERM)  # a `docker restart`'s stop
        assert run.proc.wait(timeout=WAIT) == 128 + signal.SIGTERM
        lines = run.output()
        assert seen["differs"] == [" M lib", " M settings.json"] and seen["head"] == head
        assert seen["untracked"] == ["data.sqlite", "logs/app.log", "uploads/a.png"]
        said = [line.partition("Start-up repair: ")[2] for line in lines if "Start-up repair: " in line]
        if n > 1:  # the first start found a clean working copy
            assert said == [f"no update was cut short; 2 tracked file(s) differ from HEAD "
                            f"{head[:8]}, left as they are"], lines
    assert (work / "settings.json").read_text() == '{"theme": "dark"}\n'
    assert (work / "uploads" / "a.png").read_bytes() == b"PNG"
    assert (work / "data.sqlite").read_bytes() == b"SQLite format 3"
    assert git(work / "lib", "rev-parse", "HEAD") == sub


def test_a_watcher_started_again_takes_the_restart_that_was_due(repos, monkeypatch, capsys):
    """In this process: the start-up step records the application on the old commit, a loop
    applies a code push and dies before its restart (the trigger is recorded here, never
    signalled); the next loop, a watcher its supervisor started again, takes that restart at
    once, and its status says the application runs old code meanwhile."""
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_REPO", str(repos.work))
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_ROLLBACK", "1")
    shipwarden._before_start()  # records who starts the application on which commit
    new_code = lambda: repos.push({"app/main.py": "print('v2')\n"}, "v2")  # noqa: E731
    settings = {"QUOLVAT_AUTO_DEPLOY_ROLLBACK": "1"}
    died = Run(monkeypatch, repos.work, 1, {1: new_code}, settings=settings)
    assert died.restarts == ["1 code file(s) changed"]
    assert open_update(repos.work)["phase"] == "restart_due"
    again = Run(monkeypatch, repos.work, 1, settings=settings)
    old, new = repos.first[:8], repos.head()[:8]
    assert again.restarts == [f"restart still due after the update {old} -> {new} (the "
                              f"application runs {old})"]
    assert again.checks == 0  # taken at once, before any check
    # A start of the container after that restart: the application runs the new commit, and
    # nothing more is due.
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_ROLLBACK", "1")  # the loops' settings have gone
    shipwarden._before_start()
    assert open_update(repos.work) is None
    third = Run(monkeypatch, repos.work, 1, settings=settings)
    assert third.restarts == [] and third.cycle(1) == [f"No new commits (HEAD={new})"]


def test_health_says_which_commit_the_application_runs(repos, tmp_path):
    """The supervisor's start-up step recorded the application on the first commit; then HEAD
    moved (by hand: the watcher owes no restart for it). The status file, `shipwarden-status`
    and /readyz say that the application runs old code, with both ids, and a metric shows
    it; once the application runs HEAD all of them are well again."""
    from http_support import Watcher

    status = tmp_path / "status.json"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(shipwarden.__file__),
               SHIPWARDEN_PYTHON=sys.executable, QUOLVAT_AUTO_DEPLOY_REPO=str(repos.work),
               QUOLVAT_AUTO_DEPLOY_ROLLBACK="1")

    def application_starts():
        # As the supervisor runs it: the watcher below is this process's child too.
        subprocess.run([str(ROOT / "scripts" / "shipwarden-rollback"), "before-start"],
                       env=env, check=True, capture_output=True, timeout=WAIT)

    def command():
        done = subprocess.run([str(ROOT / "scripts" / "shipwarden-status"), "--file", str(status)],
                              env=env, capture_output=True, text=True, timeout=WAIT)
        return done.returncode, done.stdout.splitlines()

    application_starts()
    old = repos.first
    new = repos.push({"README.md": "v2\n"}, "docs")
    git(repos.work, "pull", "-q", "origin", "main")
    settings = dict(QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(status), QUOLVAT_AUTO_DEPLOY_ROLLBACK="1")
    with Watcher(repos.work, **settings) as w:
        w.wait_for("No new commits")
        ready = w.get("/readyz")
        assert ready.status == 503
        assert f"the application runs {old[:8]}, not HEAD {new[:8]}" in ready.json()["problems"]
        assert w.get("/healthz").status == 200  # the watcher itself is well
        assert w.metric("shipwarden_application_outdated") == 1
        until(lambda: json.loads(status.read_text()).get("application_head") == old,
              "the status file naming the application's head")
        assert json.loads(status.read_text())["local_head"] == new
        code, lines = command()
        assert code == 1 and f"  ! the application runs {old[:8]}, not HEAD {new[:8]}" in lines
    application_starts()  # a restart: the application runs HEAD now
    with Watcher(repos.work, **settings) as w:
        w.wait_for("No new commits")
        assert (w.get("/readyz").status, w.metric("shipwarden_application_outdated")) == (200, 0)
        until(lambda: command()[0] == 0, lambda: f"shipwarden-status exiting 0 (last: {command()})")
        assert f"  heads         local {new[:8]}, remote {new[:8]}, application {new[:8]}" \
            in command()[1]


def test_without_self_heal_a_reset_that_went_through_still_gets_its_restart(repos, monkeypatch):
    """Rollback alone keeps the journal but finishes nothing: a watcher killed during the clean
    leaves HEAD at the new commit, and the next watcher takes the restart all the same."""
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_REPO", str(repos.work))
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_ROLLBACK", "1")
    shipwarden._before_start()  # the application starts on the first commit
    old, new = repos.first, repos.push({"app/main.py": "print('v2')\n"}, "v2")
    git(repos.work, "fetch", "-q", "origin")
    git(repos.work, "reset", "-q", "--hard", new)
    write_update(repos.work, "cleaning", old, new)
    run = Run(monkeypatch, repos.work, 1, settings={"QUOLVAT_AUTO_DEPLOY_ROLLBACK": "1"})
    assert run.restarts == [f"restart still due after the update {old[:8]} -> {new[:8]} (the "
                            f"application runs {old[:8]})"]


@pytest.mark.parametrize("writer", ["in another PID namespace", "still running"])
def test_a_watcher_leaves_an_update_whose_writer_may_run(repos, monkeypatch, writer):
    """A record whose writer this watcher cannot see, or which still runs (two watchers on one
    working copy), is not this watcher's to finish."""
    old = repos.first
    new = repos.push({"app/main.py": "print('v2')\n"}, "v2")
    git(repos.work, "fetch", "-q", "origin")
    parent = os.getppid()
    ticks = int(pathlib.Path(f"/proc/{parent}/stat").read_text().rpartition(")")[2].split()[19])
    owner = {"pid": parent, "start_ticks": ticks, "pid_ns": os.readlink("/proc/self/ns/pid")}
    if writer == "in another PID namespace":
        owner["pid_ns"] = "pid:[1]"
    write_update(repos.work, "resetting", old, new, writer=owner)
    (repos.work / "app" / "main.py").write_text("print('half')\n")
    run = Run(monkeypatch, repos.work, 0, settings={"QUOLVAT_AUTO_DEPLOY_SELF_HEAL": "1"})
    said = [m for m in run.messages if m.startswith("Self-heal: ")]
    assert said == ([f"Self-heal: the update {old[:8]} -> {new[:8]} was cut short by a watcher "
                     "this one cannot see (another PID namespace), leaving it as it is"]
                    if writer == "in another PID namespace" else [])
    assert (repos.work / "app" / "main.py").read_text() == "print('half')\n"
    assert open_update(repos.work)["phase"] == "resetting" and run.restarts == []


@pytest.mark.parametrize("planted", ["a link for the journal", "a FIFO for the journal",
                                     "a FIFO for its lock"])
def test_a_journal_that_is_no_regular_file_is_never_followed(repos, monkeypatch, tmp_path,
                                                             planted):
    """Whatever sits where the journal or its lock goes is neither followed, nor waited on, nor
    replaced: one line each says so, and the update goes on without a record."""
    target = tmp_path / "elsewhere"
    target.write_text("someone's\n")
    where = journal_path(repos.work).with_suffix(".lock" if "lock" in planted else ".json")
    if "link" in planted:
        where.symlink_to(target)
        why = "is a symbolic link, not followed"
    else:
        os.mkfifo(where)
        why = "is not a regular file"
    run = Run(monkeypatch, repos.work, 1, {1: lambda: repos.push({"app/main.py": "v2\n"}, "v2")},
              settings={"QUOLVAT_AUTO_DEPLOY_SELF_HEAL": "1"})
    said = [m for m in run.messages if "update journal" in m]
    failed = f"Could not update the update journal: OSError: {where} {why}"
    assert said == ([failed] if "lock" in planted else
                    [f"The update journal .git/shipwarden-update.json {why}, starting it afresh",
                     failed])
    assert run.restarts == ["1 code file(s) changed"]
    assert target.read_text() == "someone's\n"
    assert where.is_symlink() if "link" in planted else stat.S_ISFIFO(where.lstat().st_mode)
