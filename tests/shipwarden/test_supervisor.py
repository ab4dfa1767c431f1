"""deploy/entrypoint.sh as a supervisor, with real processes: it forwards TERM, INT and HUP
to the application and the watcher, exits with the application's status (128 + signal after
a signal), stops and waits for the watcher when the application ends, keeps the application
when the watcher ends on purpose and starts a watcher that died again, and as process 1 of a
PID namespace reaps the orphans it inherits.

Its contract with the crash-loop hooks, with the real watcher and hooks: what it passes to
`after-exit` for each way a run ends."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

import shipwarden
from entry_support import WAIT, Child, process_stats, supervisor_env
from gitfixtures import GitHold, Repos, isolate_git
from kit import until, written

ENTRY = pathlib.Path(__file__).resolve().parents[2] / "deploy" / "entrypoint.sh"

pytestmark = pytest.mark.slow

# The application: reports its pid, then behaves as its mode says.
APP = """\
import os, pathlib, signal, sys, time
mode, report = sys.argv[1], pathlib.Path(sys.argv[2])
if mode == "handles-term":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
if mode == "orphan":
    # A child that leaves a grandchild behind, which the supervisor inherits as process 1.
    os.system("(sleep 0.3; exit 3) & exit 0")
report.write_text(str(os.getpid()))
if mode.startswith("exit-"):
    # Ends once the watcher's handlers are in place, so that it sees the stop that follows.
    ready = pathlib.Path(os.environ["TEST_WATCH_READY"])
    while not ready.exists():
        time.sleep(0.02)
    sys.exit(int(mode[5:]))
time.sleep(60)
"""

# The watcher: writes every signal it gets to its log; after TERM it takes 0.5 s to finish,
# like a git step under way. mode "quits" ends at once, as a watcher that is switched off.
WATCHER = """\
import os, pathlib, signal, sys, time
log = pathlib.Path(os.environ["TEST_WATCH_LOG"])
mode = os.environ.get("TEST_WATCH_MODE")
if mode == "quits":
    log.write_text("quit\\n")
    sys.exit(0)
if mode == "dies":  # a watcher that fails at once, every time it is started
    with log.open("a") as f:
        f.write("died\\n")
    sys.exit(3)
if mode == "announces":
    # The restart's announcement over the pipe the supervisor gave it, once the application
    # runs, and then an end without the restart signal (as when the watcher cannot signal its
    # group).
    while not (log.parent / "app.pid").exists():
        time.sleep(0.02)
    os.write(int(os.environ["SHIPWARDEN_ANNOUNCE_FD"]), b"restart\\n")
    log.write_text("announced\\n")
    sys.exit(0)
stop = []
def note(signum, frame):
    with log.open("a") as f:
        f.write(signal.Signals(signum).name + "\\n")
    stop.append(signum)
for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(s, note)
pathlib.Path(os.environ["TEST_WATCH_READY"]).write_text("ready")
while not stop:
    time.sleep(0.02)
time.sleep(0.5)
with log.open("a") as f:
    f.write("finished\\n")
"""


@pytest.fixture
def arrangement(tmp_path):
    (tmp_path / "app.py").write_text(APP)
    watcher = tmp_path / "watcher"
    watcher.write_text(f"#!{sys.executable}\n" + WATCHER)
    watcher.chmod(0o755)
    env = dict(os.environ, SHIPWARDEN_WATCH=str(watcher), TEST_WATCH_LOG=str(tmp_path / "w.log"),
               TEST_WATCH_READY=str(tmp_path / "w.ready"))
    started = []

    def start(mode, prefix=(), watch_mode=""):
        env["TEST_WATCH_MODE"] = watch_mode
        argv = [*prefix, "sh", str(ENTRY), sys.executable, str(tmp_path / "app.py"), mode,
                str(tmp_path / "app.pid")]
        started.append(Child(argv, env))
        written(tmp_path / "app.pid")
        return started[-1]

    yield start, tmp_path
    for child in started:
        child.stop()


def children(pid):
    """A process's children: pid -> command line (empty for a zombie, none once reaped)."""
    found = {}
    for kid in pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split():
        try:
            found[int(kid)] = (pathlib.Path(f"/proc/{kid}/cmdline").read_bytes()
                               .replace(b"\0", b" ").decode(errors="replace"))
        except OSError:  # ended meanwhile
            pass
    return found


def watcher_log(tmp):
    path = tmp / "w.log"
    return path.read_text().split() if path.exists() else []


@pytest.mark.parametrize("sig, mode, status", [
    (signal.SIGTERM, "waits", 128 + signal.SIGTERM),
    (signal.SIGINT, "waits", 128 + signal.SIGINT),  # a KeyboardInterrupt: the INT was live
    (signal.SIGHUP, "waits", 128 + signal.SIGHUP),
    (signal.SIGTERM, "handles-term", 0),
], ids=["term", "int", "hup", "app-handles-term"])
def test_signals_reach_both_children_and_the_status_is_the_applications(arrangement, sig,
                                                                      mode, status):
    start, tmp = arrangement
    run = start(mode)
    written(tmp / "w.ready")  # the watcher's handlers are in place
    os.kill(run.proc.pid, sig)
    assert run.proc.wait(timeout=WAIT) == status
    # The watcher got the same signal and was waited for until it had finished. (The TERM
    # that follows when the application has ended can be logged first: a Python handler
    # runs inside another one that has not written its line yet.)
    log = watcher_log(tmp)
    assert sig.name in log[:2] and log[-1] == "finished", log


def test_application_ending_stops_the_watcher_and_waits_for_it(arrangement):
    start, tmp = arrangement
    run = start("exit-7")
    assert run.proc.wait(timeout=WAIT) == 7
    assert watcher_log(tmp) == ["SIGTERM", "finished"]


def test_watcher_ending_leaves_the_application_running(arrangement):
    start, tmp = arrangement
    run = start("waits", watch_mode="quits")
    written(tmp / "w.log")
    # The watcher has quit once the supervisor has reaped it: no child runs its script.
    until(lambda: not any(str(tmp / "watcher") in line
                          for line in children(run.proc.pid).values()),
          "the watcher ended", every=0.02)
    assert watcher_log(tmp) == ["quit"]
    assert run.proc.poll() is None
    app = int((tmp / "app.pid").read_text())
    os.kill(app, 0)  # still there
    os.kill(run.proc.pid, signal.SIGTERM)
    assert run.proc.wait(timeout=WAIT) == 128 + signal.SIGTERM


def test_a_watcher_that_dies_is_started_again_after_growing_pauses(arrangement):
    start, tmp = arrangement
    run = start("waits", watch_mode="dies")
    run.wait_for("The watcher ended with status 3; starting it again in 1s")
    run.wait_for("The watcher ended with status 3; starting it again in 2s")
    run.wait_for("The watcher ended with status 3; starting it again in 4s")
    assert watcher_log(tmp) == ["died"] * 3
    assert run.proc.poll() is None  # the application runs on meanwhile
    os.kill(run.proc.pid, signal.SIGTERM)
    assert run.proc.wait(timeout=WAIT) == 128 + signal.SIGTERM
    # No watcher is started after the stop, in the pause that was under way.
    assert watcher_log(tmp) == ["died"] * 3


def test_a_restart_announced_but_never_signalled_is_done_by_the_supervisor(arrangement):
    start, tmp = arrangement
    run = start("waits", watch_mode="announces")
    assert run.proc.wait(timeout=WAIT) == 128 + signal.SIGTERM
    assert watcher_log(tmp) == ["announced"]


def zombies_of(pid):
    return [str(kid) for kid, fields in process_stats() if fields[0] == "Z" and int(fields[1]) == pid]


def test_as_process_1_it_reaps_inherited_orphans(arrangement):
    if os.geteuid() != 0:
        pytest.skip("a PID namespace needs root")
    probe = subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot make a PID namespace here")
    start, tmp = arrangement
    run = start("orphan", prefix=["unshare", "--pid", "--fork", "--kill-child", "setsid"])
    (supervisor,) = children(run.proc.pid)
    # The orphan (the subshell, inherited by the supervisor) is reaped once it ends: its
    # process entry goes, where an unreaped one would stay behind as a zombie.
    orphans = [kid for kid, line in children(supervisor).items() if "exit 3" in line]
    until(lambda: not any(pathlib.Path(f"/proc/{kid}").exists() for kid in orphans),
          "the orphan reaped", every=0.02)
    assert zombies_of(supervisor) == []
    os.kill(supervisor, signal.SIGTERM)
    assert run.proc.wait(timeout=WAIT) == 128 + signal.SIGTERM


# --- the contract with the crash-loop hooks ---------------------------------------------------
# The real entry script, watcher (scripts/shipwarden-watch) and hooks (scripts/shipwarden-
# rollback) on a real working copy; the hooks command is wrapped only to record its arguments.

ROOT = ENTRY.parents[1]

# Reports its pid once its handlers are in place, then behaves as its mode says.
CONTRACT_APP = """\
import os, pathlib, signal, sys, time
mode, ready = sys.argv[1], pathlib.Path(sys.argv[2])

def slow(signum, frame):  # a shutdown that takes a while, then the signal's own end
    time.sleep(1)
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)

def graceful(signum, frame):
    time.sleep(0.5)
    sys.exit(0)

def drains(signum, frame):  # longer than the bound after a restart signal
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    time.sleep(9)
    sys.exit(0)

if mode == "slow":
    signal.signal(signal.SIGTERM, slow)
elif mode == "graceful":
    signal.signal(signal.SIGTERM, graceful)
elif mode == "drains":
    signal.signal(signal.SIGTERM, drains)
elif mode == "ignores":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
ready.write_text(str(os.getpid()))
if mode == "crash":
    sys.exit(1)
if mode == "clean":
    sys.exit(0)
time.sleep(600)
"""

RECORDING_HOOKS = """\
#!/bin/sh
[ "$1" = after-exit ] && echo "$*" >> "$TEST_HOOK_RECORD"
exec sh "$TEST_REAL_HOOKS" "$@"
"""

CONTRACT = [
    # (application, how the run ends, the supervisor's status, what after-exit is passed)
    ("waits", "TERM", 143, "143 stopped"),
    ("waits", "INT", 130, "130 stopped"),
    ("waits", "HUP", 129, "129 stopped"),
    ("slow", "TERM", 143, "143 stopped"),
    ("graceful", "TERM", 0, "0 stopped"),
    # Stray SIGUSR2 and SIGUSR1 first: a stop all the same, never taken for a restart, so an
    # application that drains for longer than the restart's bound is not killed.
    ("drains", "USR2 USR1 TERM", 0, "0 stopped"),
    ("waits", "restart", 143, "143 stopped"),
    ("ignores", "restart", 137, "137 stopped"),  # killed after the bound
    ("crash", "itself", 1, "1"),
    ("clean", "itself", 0, "0"),
    ("waits", "app-killed", 137, "137"),
]
CONTRACT_IDS = ["stop-fast", "stop-int", "stop-hup", "stop-slow", "stop-graceful",
                "stray-user-signals-then-stop", "restart", "restart-ignored", "crash",
                "clean-exit", "sigkill"]


@pytest.fixture
def supervised(tmp_path, monkeypatch):
    """start(app mode, interval, prefix): the supervisor on a working copy with rollback on;
    gives (Child, world, recorded after-exit arguments as a function)."""
    isolate_git(monkeypatch, tmp_path)
    world = Repos(tmp_path, {"main.py": "print('v1')\n"})
    (tmp_path / "app.py").write_text(CONTRACT_APP)
    hooks = tmp_path / "hooks"
    hooks.write_text(RECORDING_HOOKS)
    hooks.chmod(0o755)
    record = tmp_path / "after-exit"
    started = []

    def start(mode, interval=180, prefix=()):
        env = supervisor_env(world.work, SHIPWARDEN_ROLLBACK=str(hooks),
                             TEST_HOOK_RECORD=str(record),
                             TEST_REAL_HOOKS=str(ROOT / "scripts" / "shipwarden-rollback"),
                             QUOLVAT_AUTO_DEPLOY_INTERVAL=str(interval))
        argv = [*prefix, "sh", str(ENTRY), sys.executable, str(tmp_path / "app.py"), mode,
                str(tmp_path / "app.pid")]
        started.append(Child(argv, env))
        return started[-1]

    def recorded():
        return record.read_text().splitlines() if record.exists() else []

    yield start, world, recorded
    for child in started:
        child.stop()


def supervisor_pid(run, as_process_1):
    """The supervisor's pid as this test sees it: under unshare, the child of unshare."""
    if not as_process_1:
        return run.proc.pid
    (pid,) = pathlib.Path(f"/proc/{run.proc.pid}/task/{run.proc.pid}/children").read_text().split()
    return int(pid)


def contract_case(supervised, tmp_path, mode, ending, prefix=()):
    start, world, recorded = supervised
    run = start(mode, interval=1 if ending == "restart" else 180, prefix=prefix)
    if ending != "itself":
        # An application that ends by itself may do so before the watcher has started, and
        # the supervisor then stops the watcher at once; the other endings act on a watcher
        # whose stop handlers are in place.
        run.wait_for("Current HEAD: ")
    written(tmp_path / "app.pid")
    if ending == "restart":
        run.wait_for("No new commits")
        world.push({"main.py": "print('v2')\n"}, "v2")
    elif ending == "app-killed":
        os.kill(int((tmp_path / "app.pid").read_text()), signal.SIGKILL)
    elif ending != "itself":
        for name in ending.split():
            os.kill(supervisor_pid(run, bool(prefix)), getattr(signal, "SIG" + name))
    status = run.proc.wait(timeout=WAIT)
    # Nothing the supervisor started outlives it holding the output (a helper it told to
    # go right after starting it once ran its course).
    assert run.holders_left() == {}
    return status, recorded(), run.output()


@pytest.mark.parametrize("mode, ending, status, passed", CONTRACT, ids=CONTRACT_IDS)
def test_what_after_exit_is_told_for_each_way_a_run_ends(supervised, tmp_path, mode, ending,
                                                        status, passed):
    got, recorded, lines = contract_case(supervised, tmp_path, mode, ending)
    assert (got, recorded) == (status, [f"after-exit {passed}"]), lines
    # The real hook recorded it so: a stop is never an early end, and never waits for the
    # watcher's prompt check.
    _, world, _ = supervised
    state = json.loads((world.work / ".git" / "shipwarden-rollback.json").read_text())
    run_record = state["runs"][-1]
    stopped = passed.endswith("stopped")
    assert (run_record["status"], run_record["stopped"]) == (status, stopped)
    early = [line for line in lines if "The application ended after" in line]
    assert len(early) == (0 if stopped else 1), lines
    assert not any("Waiting up to" in line for line in lines)
    killed = [line for line in lines if "after the restart signal: killing it" in line]
    assert len(killed) == (mode == "ignores"), lines


@pytest.mark.skipif(os.geteuid() != 0, reason="a PID namespace needs root")
@pytest.mark.parametrize("mode, ending, status, passed",
                         [CONTRACT[3], CONTRACT[5], CONTRACT[6], CONTRACT[7]],
                         ids=["stop-slow", "stray-user-signals-then-stop", "restart",
                              "restart-ignored"])
def test_the_contract_holds_as_process_1(supervised, tmp_path, mode, ending, status, passed):
    prefix = ["unshare", "--pid", "--fork", "--kill-child", "setsid"]
    if subprocess.run([*prefix, "true"], capture_output=True).returncode != 0:
        pytest.skip("cannot make a PID namespace here")
    got, recorded, lines = contract_case(supervised, tmp_path, mode, ending, prefix)
    assert (got, recorded) == (status, [f"after-exit {passed}"]), lines


def after_an_early_end(monkeypatch, tmp_path):
    """A working copy whose previous run on its head ended early, by itself: the next early
    end makes the after-exit hook wait for the watcher's prompt check."""
    isolate_git(monkeypatch, tmp_path)
    world = Repos(tmp_path, {"README.md": "app\n"}, work="app")
    head = world.head()
    (world.work / ".git" / "shipwarden-rollback.json").write_text(json.dumps({
        "version": 1, "image_head": head, "runs": [
            {"head": head, "started": time.time() - 5, "ended": time.time() - 4.9, "status": 1}]}))
    return world


def test_a_stop_while_the_hook_waits_for_the_watcher_is_prompt(monkeypatch, tmp_path):
    """After a second early end on one head the after-exit hook waits for the watcher's prompt
    check; a `docker stop` meanwhile (TERM to the supervisor) must not wait for it."""
    world = after_an_early_end(monkeypatch, tmp_path)
    idle = tmp_path / "idle-watcher"
    idle.write_text("#!/bin/sh\nexec sleep 600\n")  # a watcher that never checks
    idle.chmod(0o755)
    env = supervisor_env(world.work, SHIPWARDEN_WATCH=str(idle))
    argv = ["sh", str(ROOT / "deploy" / "entrypoint.sh"), sys.executable, "-c", "exit(1)"]
    with Child(argv, env) as supervisor:
        supervisor.wait_for("Waiting up to 33s for the watcher's prompt check")
        began = time.monotonic()
        os.kill(supervisor.proc.pid, signal.SIGTERM)
        assert supervisor.proc.wait(timeout=WAIT) == 1  # the application's status
        assert time.monotonic() - began < 5


def test_an_announcement_descriptor_that_is_no_pipe_is_never_written(tmp_path, monkeypatch):
    """SHIPWARDEN_ANNOUNCE_FD inherited by a watcher that no supervisor of ours started may name
    any file of the process: one that is not a pipe is left alone, and the restart goes on."""
    isolate_git(monkeypatch, tmp_path)
    world = Repos(tmp_path, {"main.py": "print('v1')\n"})
    data = tmp_path / "data"
    data.write_text("the application's\n")
    env = dict(os.environ, PYTHONUNBUFFERED="1", SHIPWARDEN_PYTHON=sys.executable,
               PYTHONPATH=os.path.dirname(shipwarden.__file__), SHIPWARDEN_ANNOUNCE_FD="9",
               QUOLVAT_AUTO_DEPLOY_REPO=str(world.work), QUOLVAT_AUTO_DEPLOY_INTERVAL="1")
    with Child(["sh", "-c", 'exec 9>>"$1"; "$0"; :', str(ROOT / "scripts" / "shipwarden-watch"),
                str(data)], env) as run:
        run.wait_for("No new commits")
        world.push({"main.py": "print('v2')\n"}, "v2")
        run.wait_for("Triggering container restart")
        assert run.proc.wait(timeout=WAIT) == -signal.SIGTERM  # its group's signal
    assert data.read_text() == "the application's\n"


# An application that uses SIGUSR1 and SIGUSR2 itself.
SIGNAL_APP = """\
import os, pathlib, signal, sys, time
ready = pathlib.Path(sys.argv[2])
for s in (signal.SIGUSR1, signal.SIGUSR2):
    signal.signal(s, lambda *a: None)
ready.write_text(str(os.getpid()))
time.sleep(600)
"""


def test_user_signals_of_the_applications_group_end_nothing(supervised, tmp_path):
    """SIGUSR1 and SIGUSR2 that the application sends to its whole process group (which is the
    supervisor's and the watcher's) are nobody's announcement and end neither: the watcher
    applies the next push as usual, and its restart is the only one."""
    start, world, recorded = supervised
    (tmp_path / "app.py").write_text(SIGNAL_APP)
    run = start("uses-them", interval=1)
    run.wait_for("No new commits")
    written(tmp_path / "app.pid")  # its handlers are in place
    for s in (signal.SIGUSR2, signal.SIGUSR1):
        os.killpg(os.getpgid(run.proc.pid), s)
    world.push({"main.py": "print('v2')\n"}, "v2")
    run.wait_for("Triggering container restart: 1 code file(s) changed")
    assert run.proc.wait(timeout=WAIT) == 128 + signal.SIGTERM
    assert recorded() == [f"after-exit {128 + signal.SIGTERM} stopped"]
    lines = run.output()
    assert not any("The watcher ended with status" in line for line in lines), lines
    assert sum("Auto-deploy watcher started" in line for line in lines) == 1, lines


def test_a_watcher_that_dies_while_the_hook_waits_for_it_is_started_again(monkeypatch, tmp_path):
    """After a second early end on one head the after-exit hook waits for the watcher's prompt
    check. The watcher is killed during that check (its fetch held): the supervisor starts it
    again, and the new watcher's check ends the wait."""
    world = after_an_early_end(monkeypatch, tmp_path)
    hold = GitHold(tmp_path, "fetch")
    env = supervisor_env(world.work, **hold.env)
    argv = ["sh", str(ROOT / "deploy" / "entrypoint.sh"), sys.executable, "-c", "exit(1)"]
    try:
        with Child(argv, env) as supervisor:
            supervisor.wait_for("Waiting up to 33s for the watcher's prompt check")
            hold.wait_held()
            (watcher,) = [kid for kid, line in children(supervisor.proc.pid).items()
                          if "shipwarden-watch" in line]
            os.kill(watcher, signal.SIGKILL)
            assert supervisor.proc.wait(timeout=WAIT) == 1  # the application's status
            lines = supervisor.output()
    finally:
        hold.let_go()  # the killed watcher's fetch, which nothing else lets go
    assert f"The watcher ended with status {128 + signal.SIGKILL}; starting it again in 1s" in \
        "\n".join(lines)
    assert sum("Auto-deploy watcher started" in line for line in lines) == 2, lines
    assert not any("The watcher made no check in time" in line for line in lines), lines
