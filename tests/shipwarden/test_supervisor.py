"""deploy/entrypoint.sh as a supervisor, with real processes: it forwards TERM, INT and HUP
to the application and the watcher, exits with the application's status (128 + signal after
a signal), stops and waits for the watcher when the application ends, keeps the application
when the watcher ends, and as process 1 of a PID namespace reaps the orphans it inherits."""

import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from entry_support import WAIT, Child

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
    time.sleep(0.5)
    sys.exit(int(mode[5:]))
time.sleep(60)
"""

# The watcher: writes every signal it gets to its log; after TERM it takes 0.5 s to finish,
# like a git step under way. mode "quits" ends at once, as a watcher that is switched off.
WATCHER = """\
import os, pathlib, signal, sys, time
log = pathlib.Path(os.environ["TEST_WATCH_LOG"])
if os.environ.get("TEST_WATCH_MODE") == "quits":
    log.write_text("quit\\n")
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
        wait_for_file(tmp_path / "app.pid")
        return started[-1]

    yield start, tmp_path
    for child in started:
        child.stop()


def wait_for_file(path):
    deadline = time.monotonic() + WAIT
    while not (path.exists() and path.read_text()):
        assert time.monotonic() < deadline, f"{path} never written"
        time.sleep(0.02)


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
    wait_for_file(tmp / "w.ready")  # the watcher's handlers are in place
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
    time.sleep(1)
    assert watcher_log(tmp) == ["quit"]
    assert run.proc.poll() is None
    app = int((tmp / "app.pid").read_text())
    os.kill(app, 0)  # still there
    os.kill(run.proc.pid, signal.SIGTERM)
    assert run.proc.wait(timeout=WAIT) == 128 + signal.SIGTERM


def zombies_of(pid):
    found = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rpartition(")")[2].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            found.append(stat.parent.name)
    return found


def test_as_process_1_it_reaps_inherited_orphans(arrangement):
    if os.geteuid() != 0:
        pytest.skip("a PID namespace needs root")
    probe = subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot make a PID namespace here")
    start, tmp = arrangement
    run = start("orphan", prefix=["unshare", "--pid", "--fork", "--kill-child", "setsid"])
    time.sleep(1)  # the orphan has ended by now
    (supervisor,) = [int(p) for p in
                     pathlib.Path(f"/proc/{run.proc.pid}/task/{run.proc.pid}/children")
                     .read_text().split()]
    assert zombies_of(supervisor) == []
    os.kill(supervisor, signal.SIGTERM)
    assert run.proc.wait(timeout=WAIT) == 128 + signal.SIGTERM
