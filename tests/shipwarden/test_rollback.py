"""The crash-loop rollback (QUOLVAT_AUTO_DEPLOY_ROLLBACK=1) on real git repositories: the
start-up hooks count early ends within the window, roll a head an update brought in back to
the last good head and hold it back; the watcher honours the hold until the branch moves on,
marks a settled head good and checks promptly after an early end. Missing or broken state is
no history, never a failed start. Time is the module's `time`, a fake clock here.

The crash-loop story from a bad push to the fix is told once, as a table of the ways it runs:
the hooks and the watcher's checks in this process, and the real supervisor with the real
watcher and hooks commands under a stand-in for the container runtime's restart policy."""

import json
import os
import pathlib
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import shipwarden
from cycle_support import log_messages
from entry_support import holders_left, supervisor_env
from gitfixtures import git
from kit import until

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMMAND = os.path.join(ROOT, "scripts", "shipwarden-rollback")


def short(head):
    return head[:8]


# --- the crash-loop story, told once for each way it runs --------------------------------------
# The image's head settles and becomes good; a pushed commit makes the application fail at
# import; three early ends later the next start rolls back to the good head (reset and
# cleaned as an update does) and holds the bad commit back; the watcher keeps it out, check
# after check, until a fix is pushed, which is applied and restarts.

MAIN = """\
import time
from app.version import VERSION
print("app: started version=" + VERSION, flush=True)
time.sleep(600)
"""
STARTED = "app: started version="
BAD = {"app/version.py": 'VERSION = "2"\nif True\n'}  # fails at import: a SyntaxError
FIX = {"app/version.py": 'VERSION = "3"\n'}
LOG = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[auto_deploy\] (.*)$")
# How long a run lasted, in a hook's line ("ended after 0.4s", "has run for 100s").
RAN = re.compile(r"(?<=(after|. for) )\d+(\.\d)?s")


class InProcess:
    """The start-up hooks called here on a fake clock, as the start-up command calls them,
    the watcher's checks by main() here; no application runs, and no watcher beside the
    hooks (so a hook that waits for the prompt check waits in vain)."""

    watcher_checks = False

    def __init__(self, repos, life, cycles, tmp_path):
        self.repos, self.life, self.cycles = repos, life, cycles

    def ran(self, line):
        return line  # the fake clock's times, exactly

    def settle(self, good):
        return self.life.start(100, 143, stopped=True)

    def apply(self, bad):
        assert self.life.update() == bad

    def crash_loop(self):
        said = []
        for _ in range(3):
            said += self.life.start(0.4)
        return said + self.life.before()

    def last_start(self):
        return self.life.clock.now

    def hold_then_fix(self, bad, push_fix):
        def between(wait):
            if wait == 3:
                push_fix()

        messages, _ = self.cycles.run(4, between)
        assert self.cycles.restarts == ["1 code file(s) changed"]
        return messages

    def close(self):
        pass


class RestartPolicy:
    """Runs `argv` in a session of its own and starts it again each time it ends (like
    `--restart unless-stopped`), all output in one list of lines."""

    def __init__(self, argv, env, cwd):
        self.argv, self.env, self.cwd = argv, env, cwd
        self.lines, self.starts = [], 0
        self.left_behind = {}
        self._lines = queue.Queue()
        self._stop = threading.Event()
        self._proc = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.starts += 1
            self._proc = subprocess.Popen(self.argv, env=self.env, cwd=self.cwd, text=True,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          stdin=subprocess.DEVNULL, start_new_session=True)
            watch = threading.Thread(target=self._watch, daemon=True,
                                     args=(self._proc, os.fstat(self._proc.stdout.fileno()).st_ino))
            watch.start()
            with self._proc.stdout:
                for line in self._proc.stdout:
                    self._lines.put(line.rstrip("\n"))
            watch.join()
            time.sleep(0.1)

    def _watch(self, proc, pipe_inode):
        # Nothing the supervisor started outlives it holding its output.
        proc.wait()
        self.left_behind.update(holders_left(proc.pid, pipe_inode))

    def wait_for(self, fragment, after=0, timeout=60):
        """The index of the first line from `after` on that holds `fragment`."""
        def found():
            self._take_lines()
            return next(((i,) for i in range(after, len(self.lines)) if fragment in self.lines[i]),
                        None)  # a tuple: index 0 is found too

        (index,) = until(found, lambda: f"a line with {fragment!r}; output:\n" +
                         "\n".join(self.lines[-80:]), timeout)
        return index

    def _take_lines(self):
        """What the reader thread has put in the queue so far, onto `lines`."""
        while True:
            try:
                self.lines.append(self._lines.get_nowait())
            except queue.Empty:
                return

    def messages(self, begin, end=None):
        """The log messages of lines[begin:end]."""
        found = (LOG.match(line) for line in self.lines[begin:end])
        return [m.group(1) for m in found if m]

    def close(self):
        self._stop.set()
        if self._proc is not None and self._proc.poll() is None:
            os.killpg(self._proc.pid, signal.SIGKILL)
        self._thread.join(timeout=30)


def supervised(repos, **env):
    """The real supervisor (deploy/entrypoint.sh) with the real watcher and hooks commands and
    the application in the working copy, under RestartPolicy, with a settle time of 3 s and
    the settings `env` besides."""
    env = supervisor_env(
        repos.work, PYTHONDONTWRITEBYTECODE="1",
        PYTHONPATH=os.pathsep.join([str(repos.work), os.path.dirname(shipwarden.__file__)]),
        QUOLVAT_AUTO_DEPLOY_INTERVAL="1", QUOLVAT_AUTO_DEPLOY_ROLLBACK_SETTLE_S="3", **env)
    return RestartPolicy(["sh", os.path.join(ROOT, "deploy", "entrypoint.sh"), sys.executable,
                          "-m", "app"], env, repos.work)


class Supervised:
    """The real supervisor with the real watcher and hooks commands and the application in the
    working copy, started again whenever it ends (the container runtime's restart policy),
    with a settle time of 3 s."""

    watcher_checks = True

    def __init__(self, repos, life, cycles, tmp_path):
        self.repos = repos
        self.policy = supervised(repos)

    def ran(self, line):
        return RAN.sub("Ns", line)  # the real clock's

    def settle(self, good):
        self.policy.wait_for(STARTED + "1")
        return self.policy.messages(self.policy.wait_for(f"{short(good)} has run for"))[:1]

    def apply(self, bad):
        self.pushed_at = self.policy.wait_for("Triggering container restart")

    def crash_loop(self):
        starts_before = self.policy.starts
        self.rolled = self.policy.wait_for("Rolling back to the last good head", self.pushed_at)
        self.policy.wait_for(STARTED + "1", self.rolled)  # on the good code again
        assert self.policy.starts - starts_before <= 5
        crashes = self.policy.lines[self.pushed_at:self.rolled]
        assert sum("SyntaxError" in line for line in crashes) == 3
        return self.policy.messages(self.pushed_at, self.rolled + 1)

    def last_start(self):
        return None  # the real clock's

    def hold_then_fix(self, bad, push_fix):
        held = self.policy.wait_for(f"Holding back {short(bad)}", self.rolled)
        check = self.policy.wait_for("Checking for updates...", held + 1)
        self.policy.wait_for("Checking for updates...", check + 1)
        push_fix()
        moved = self.policy.wait_for("The branch moved on from held-back", self.rolled)
        self.policy.wait_for(STARTED + "3", moved)
        return self.policy.messages(self.rolled + 1)

    def close(self):
        self.policy.close()
        assert self.policy.left_behind == {}


HOOK_LINES = ("The application ended after", "Waiting up to", "The watcher made no check",
              "Crash loop on", "Rolling back", "Not rolling back")


@pytest.fixture
def story(request, repos, life, cycles, tmp_path):
    """The working copy with the application of MAIN at version 1, and the way's runner."""
    repos.push({"app/__init__.py": "", "app/__main__.py": MAIN,
                "app/version.py": 'VERSION = "1"\n'}, "the application, version 1")
    git(repos.work, "pull", "-q")
    way = request.param(repos, life, cycles, tmp_path)
    yield way
    way.close()


@pytest.mark.parametrize("story", [InProcess, pytest.param(Supervised, marks=pytest.mark.slow)],
                         ids=["hooks-in-process", "supervised"], indirect=True)
def test_a_crash_loop_is_rolled_back_held_back_and_a_fix_gets_through(story, repos, life):
    way, good = story, repos.head()
    assert list(map(way.ran, way.settle(good))) == [
        way.ran(f"{short(good)} has run for 100s: it is now the last good head")]
    bad = repos.push(BAD, "version 2, broken")
    way.apply(bad)
    (repos.work / "scratch.tmp").write_text("left by the application\n")
    (repos.work / "Dockerfile").write_text("FROM scratch\n")

    said = way.crash_loop()
    ended = f"The application ended after 0.4s with status 1 on {short(bad)}"
    waited = ["Waiting up to 33s for the watcher's prompt check",
              *([] if way.watcher_checks else ["The watcher made no check in time"])]
    expected = [
        f"{ended} (1 early end(s) within 300s)",
        # From the second early end on, the watcher of the run checks promptly: the hook
        # waits for that check.
        f"{ended} (2 early end(s) within 300s)", *waited,
        f"{ended} (3 early end(s) within 300s)", *waited,
        f"Crash loop on {short(bad)}: the application ended early 3 times within 300s",
        f"Rolling back to the last good head {short(good)}; {short(bad)} is held back until "
        "the branch moves on",
    ]
    assert [way.ran(m) for m in said if m.startswith(HOOK_LINES)] == list(map(way.ran, expected))
    assert repos.head() == good
    # Reset and cleaned, as an update does: only the Dockerfile stays.
    assert git(repos.work, "status", "--porcelain") == "?? Dockerfile\n"
    assert sorted(p.name for p in repos.work.iterdir()) == [".git", "Dockerfile", "README.md",
                                                            "app"]
    state = life.state()
    assert (state["version"], state["image_head"], state["last_good"], state["held_back"]) == \
        (1, good, good, bad)
    last = state["runs"][-1]
    assert (last["head"], last["ended"], last["status"], last["stopped"]) == \
        (good, None, None, False)
    assert way.last_start() in (None, last["started"])

    fix = []
    messages = way.hold_then_fix(bad, lambda: fix.append(repos.push(FIX, "version 3, fixed")))
    holding = (f"Holding back {short(bad)} (the application kept ending early on it) until the "
               "branch moves on")
    assert messages.count(holding) == 1
    assert not [m for m in messages if f"-> {short(bad)}" in m]
    assert f"The branch moved on from held-back {short(bad)} to {short(fix[0])}" in messages
    assert f"New commits detected: {short(good)} -> {short(fix[0])}" in messages
    assert repos.head() == fix[0]
    assert life.state()["held_back"] is None
    assert not [m for m in said + messages if "failed" in m or "Could not" in m]


# --- a wall clock stepped meanwhile --------------------------------------------------------
# NTP steps the clock at boot, just when restart-policy containers start; an operator may set
# it by hand. How long a run lasted and whether an end falls within the window come from the
# boot clock, which no step moves: a step forward makes no crashing head good and hides no
# early end from the window, a step back keeps no settled head from becoming good.

# The application steps the wall clock of the whole container (the supervisor, its hooks, the
# watcher: every process on the shim, see clock_support) at the first start of each version:
# within the good head's settle time and within the bad head's first crash.
STEPPING_APP = {
    "app/__init__.py": "",
    "app/clock.py": """\
import os, pathlib

def step_once(what):
    marker = pathlib.Path(os.environ["APP_MARKERS"], what)
    if marker.exists():
        return
    marker.touch()
    shift = pathlib.Path(os.environ["CLOCK_SHIFT_FILE"])
    temp = shift.with_name(shift.name + ".tmp")
    temp.write_text(str(int(shift.read_text()) + int(os.environ["APP_CLOCK_STEP"])))
    temp.replace(shift)
""",
    "app/__main__.py": """\
import time
from app.clock import step_once
from app.version import VERSION
step_once("started-" + VERSION)
print("app: started version=" + VERSION, flush=True)
time.sleep(600)
""",
    "app/version.py": 'VERSION = "1"\n',
}
STEPPING_BAD = {"app/version.py": 'from app.clock import step_once\nstep_once("crashed")\n'
                'raise SystemExit("app: version 2 fails at import")\n'}
SETTLED = re.compile(r"^(\w+) has run for (\d+(?:\.\d)?)s: it is now the last good head$")


@pytest.mark.slow
@pytest.mark.parametrize("step", [3600, -3600], ids=["forward", "back"])
def test_a_stepped_wall_clock_fakes_no_settle_time_and_no_crash_window(repos, tmp_path,
                                                                        shifted_clock, step):
    repos.push(STEPPING_APP, "the application, version 1")
    git(repos.work, "pull", "-q")
    good = repos.head()
    markers = tmp_path / "markers"
    markers.mkdir()
    policy = supervised(repos, **shifted_clock.env, APP_MARKERS=str(markers),
                        APP_CLOCK_STEP=str(step))
    try:
        # Stepped within its settle time, the good head still becomes good after the 3 s it
        # really ran (stepped forward it would have "run for 3600s" at the first check,
        # stepped back not for an hour).
        settled = policy.wait_for(f"{short(good)} has run for")
        seen = time.clock_gettime(time.CLOCK_BOOTTIME)
        assert (markers / "started-1").exists() and shifted_clock.read() == step
        m = SETTLED.match(policy.messages(settled, settled + 1)[0])
        assert m and m.group(1) == short(good) and 3 <= float(m.group(2)) < 600
        first_run = json.loads((repos.work / ".git" / "shipwarden-rollback.json").read_text())
        assert seen - first_run["runs"][0]["started_boot"] >= 3

        # Stepped within its first crash, the bad head still ends early three times and is
        # rolled back (stepped forward, that crash would have "run for 3600s" and made the
        # bad head good, so that it was never rolled back).
        bad = repos.push(STEPPING_BAD, "version 2, broken")
        rolled = policy.wait_for("Rolling back to the last good head", settled)
        policy.wait_for(STARTED + "1", rolled)
        assert (markers / "crashed").exists() and shifted_clock.read() == 2 * step
        said = policy.messages(settled + 1, rolled + 1)
        assert [RAN.sub("Ns", m) for m in said if m.startswith("The application ended")] == [
            f"The application ended after Ns with status 1 on {short(bad)} ({n} early end(s) "
            "within 300s)" for n in (1, 2, 3)]
        assert f"Crash loop on {short(bad)}: the application ended early 3 times within 300s" \
            in said
        assert not [m for m in said if "has run for" in m]
        state = json.loads((repos.work / ".git" / "shipwarden-rollback.json").read_text())
        assert repos.head() == good and (state["last_good"], state["held_back"]) == (good, bad)
    finally:
        policy.close()


STEPPED = [
    # (the runs on the pushed head as (seconds, the step while it ran, the step before it)),
    # rolls back
    ("forward while each crashes", [(0.4, 3600, 0)] * 3, True),
    ("back while each crashes", [(0.4, -3600, 0)] * 3, True),
    ("forward between the crashes", [(0.4, 0, 3600)] * 3, True),
    ("back between the crashes", [(0.4, 0, -3600)] * 3, True),
    ("back while a settled run lasts", [(61, -3600, 0)] + [(0.4, 0, 0)] * 2, False),
]


@pytest.mark.parametrize("runs, rolls_back", [c[1:] for c in STEPPED],
                         ids=[c[0] for c in STEPPED])
def test_a_stepped_wall_clock_changes_no_verdict(life, repos, runs, rolls_back):
    life.start(100, 143, stopped=True)
    repos.push({"app/main.py": "raise SystemExit(1)\n"}, "broken")
    bad = life.update()
    said = []
    for ran, during, before in runs:
        life.clock.step(before)
        said += life.start(ran, step=during)
    said += life.before()
    assert any(m.startswith("Rolling back") for m in said) == rolls_back, said
    assert life.state()["last_good"] == (repos.first if rolls_back else bad)
    assert [m for m in said if "has run for" in m] == (
        [] if rolls_back else [f"{short(bad)} has run for 61s: it is now the last good head"])


def this_boot():
    return {"boot_id": pathlib.Path("/proc/sys/kernel/random/boot_id").read_text().strip(),
            "time_ns": os.readlink("/proc/self/ns/time")}


STORED = [
    # (the file's clock, and two early ends on the pushed head as one clock's reading and the
    # other's: (seconds it ran and how long ago it began) on the wall clock, then on the boot
    # clock; None: no boot reading)
    # Written before the boot clock was kept: the wall clock's times are all there is.
    ("wall-clock times only", lambda: {}, (0.4, 10), None),
    # Another boot's readings say nothing here (the boot clock started again).
    ("another boot's", lambda: {"boot_id": "0" * 8 + "-0000-4000-8000-" + "0" * 12,
                                "time_ns": None}, (0.4, 10), (1000, 10)),
    ("another time namespace's", lambda: dict(this_boot(), time_ns="time:[1]"), (0.4, 10),
     (1000, 10)),
    # This boot's: its readings decide, whatever the wall clock said (it was stepped).
    ("this boot's", this_boot, (3600, 7200), (0.4, 10)),
]


@pytest.mark.parametrize("clock, wall, boot", [c[1:] for c in STORED], ids=[c[0] for c in STORED])
def test_a_stored_state_is_judged_on_the_clock_its_times_are_on(life, repos, clock, wall, boot):
    """A state that another version or another boot wrote: two early ends by the right clock,
    and a third now, make a crash loop; the wrong clock would see none."""
    life.start(100, 143, stopped=True)
    repos.push({"app/main.py": "raise SystemExit(1)\n"}, "broken")
    bad = life.update()
    state = life.state()
    for key in ("boot_id", "time_ns", "checked_boot"):
        del state[key]
    if boot is None:  # as a version before the boot clock wrote it
        for run in state["runs"]:
            del run["started_boot"], run["ended_boot"]
    state.update(clock())
    now_wall, now_boot = life.clock.time(), life.clock.clock_gettime(time.CLOCK_BOOTTIME)
    for _ in range(2):
        run = {"head": bad, "started": now_wall - wall[1], "ended": now_wall - wall[1] + wall[0],
               "status": 1, "stopped": False}
        if boot:
            run.update(started_boot=now_boot - boot[1], ended_boot=now_boot - boot[1] + boot[0])
        state["runs"].append(run)
    life.state_file.write_text(json.dumps(state))
    said = life.start(0.4) + life.before()
    assert f"Crash loop on {short(bad)}: the application ended early 3 times within 300s" in said
    assert repos.head() == repos.first and life.state()["held_back"] == bad


def test_the_watcher_marks_a_head_good_on_the_time_it_ran_whatever_the_wall_clock_did(
        life, repos, cycles):
    life.start(0.4, stopped=True)
    repos.push({"app/main.py": "print('v2')\n"}, "v2")
    new = life.update()
    life.before()
    steps = {1: 3600, 2: -7200}

    def time_passes(wait):
        life.clock.step(steps.get(wait, 0))
        life.clock.now += 40

    messages, _ = cycles.run(3, time_passes, QUOLVAT_AUTO_DEPLOY_INTERVAL="40")
    # Not at the check after the step forward (40 s), at the one after 80 s.
    assert [m for m in messages if "last good" in m] == [
        f"{short(new)} has run for 80s: it is now the last good head"]


WINDOW = [
    # (runs on the new head as (seconds it ran, stopped, seconds before it), settings, rolls back)
    ("three early ends", [(0.4, False, 0)] * 3, {}, True),
    ("two early ends", [(0.4, False, 0)] * 2, {}, False),
    ("runs that were stopped are not early ends", [(0.4, True, 0)] * 3, {}, False),
    ("ends older than the window do not count", [(0.4, False, 0)] * 2 + [(0.4, False, 400)], {},
     False),
    ("a settled run makes the head good", [(0.4, False, 0)] * 2 + [(61, False, 0)] * 2, {},
     False),
    ("ROLLBACK_STARTS", [(0.4, False, 0)] * 2, {"QUOLVAT_AUTO_DEPLOY_ROLLBACK_STARTS": "2"}, True),
    ("ROLLBACK_SETTLE_S", [(2, False, 0)] * 3, {"QUOLVAT_AUTO_DEPLOY_ROLLBACK_SETTLE_S": "1.5"},
     False),
    ("ROLLBACK_WINDOW_S", [(0.4, False, 30)] * 3, {"QUOLVAT_AUTO_DEPLOY_ROLLBACK_WINDOW_S": "60"},
     False),
]


@pytest.mark.parametrize("runs, settings, rolls_back", [c[1:] for c in WINDOW],
                         ids=[c[0] for c in WINDOW])
def test_what_counts_as_a_crash_loop(life, repos, monkeypatch, runs, settings, rolls_back):
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    life.start(100, 143, stopped=True)
    repos.push({"app/main.py": "raise SystemExit(1)\n"}, "broken")
    bad = life.update()
    for ran, stopped, gap in runs:
        life.start(ran, stopped=stopped, gap=gap)
    said = life.before()
    assert any(m.startswith("Rolling back") for m in said) == rolls_back, said
    assert repos.head() == (repos.first if rolls_back else bad)
    assert life.state()["held_back"] == (bad if rolls_back else None)


def test_no_rollback_without_a_good_head_or_past_the_image_head(life, repos):
    # The image's own head keeps ending early: nothing older to go to.
    image = repos.first
    for _ in range(3):
        life.start(0.4)
    assert life.before()[-1] == (f"Not rolling back (it is the head the image was built with): "
                                 f"starting {short(image)} again")
    shipwarden._after_exit(1, False)

    # A pushed head ends early, and no head has ever settled.
    repos.push({"app/main.py": "raise SystemExit(1)\n"}, "broken")
    bad = life.update()
    for _ in range(3):
        life.start(0.4)
    assert life.before()[-1] == f"Not rolling back (no good head is known): starting {short(bad)} again"
    shipwarden._after_exit(1, False)

    # The last good head is older than the image's head (state kept on a volume across a new
    # image built from `bad`): the rollback would go past the image's head.
    newer_image = bad
    state = life.state()
    state.update(image_head=newer_image, last_good=image)
    life.state_file.write_text(json.dumps(state))
    repos.push({"app/main.py": "raise SystemExit(2)\n"}, "broken again")
    worse = life.update()
    for _ in range(3):
        life.start(0.4)
    assert life.before()[-1] == (f"Not rolling back (the last good head {short(image)} is older "
                                 f"than the image's head {short(newer_image)}): starting "
                                 f"{short(worse)} again")
    assert repos.head() == worse and life.state()["held_back"] is None


def test_the_last_good_head_itself_ending_early_is_not_rolled_back(life, repos):
    life.crash_loop()
    life.start(0.4)  # the rollback's start, on the good head, ends early too
    for _ in range(2):
        life.start(0.4)
    assert life.before()[-1] == (f"Not rolling back (it is the last good head): starting "
                                 f"{short(repos.first)} again")


def test_a_failed_rollback_starts_the_head_again(life, repos, fake_git):
    bad = life.crash_loop()
    fake_git('[ "$1" = reset ] && { echo "fatal: Unable to create index.lock" >&2; exit 128; }')
    assert life.before()[-1] == (f"Rollback to {short(repos.first)} failed: fatal: Unable to "
                                 f"create index.lock; starting {short(bad)} again")
    assert repos.head() == bad and life.state()["held_back"] is None


VALID = "a" * 40
BROKEN_STATES = [
    ("not JSON", b"{not json", "does not parse: JSONDecodeError: Expecting property name "
     "enclosed in double quotes: line 1 column 2 (char 1)"),
    ("cut short", b'{"version": 1, "image_he', "does not parse: JSONDecodeError: "
     "Unterminated string starting at: line 1 column 16 (char 15)"),
    ("not UTF-8", b'{"version": 1, "image_head": "\xff"}', "does not parse: UnicodeDecodeError: "
     "'utf-8' codec can't decode byte 0xff in position 30: invalid start byte"),
    ("a list", b"[]", "is not a state of this version"),
    ("another version", json.dumps({"version": 2, "image_head": VALID, "runs": []}).encode(),
     "is not a state of this version"),
    ("an option where a head belongs", json.dumps(
        {"version": 1, "image_head": VALID, "last_good": "--upload-pack=touch pwned",
         "runs": []}).encode(), "is not a state of this version"),
    ("a run with a text for a time", json.dumps(
        {"version": 1, "image_head": VALID, "runs": [{"head": VALID, "started": "today"}]}).encode(),
     "is not a state of this version"),
]


@pytest.mark.parametrize("content, why", [c[1:] for c in BROKEN_STATES],
                         ids=[c[0] for c in BROKEN_STATES])
def test_broken_state_is_no_history(life, repos, content, why):
    life.state_file.write_bytes(content)
    assert life.before() == [f"The crash-loop state .git/shipwarden-rollback.json {why}, "
                             "starting with no history"]
    state = life.state()
    assert state["image_head"] == repos.first and state["last_good"] is None
    assert [r["head"] for r in state["runs"]] == [repos.first]
    assert not (repos.work / "pwned").exists()


def test_missing_state_is_no_history_and_unwritable_state_never_stops_a_start(life, repos):
    assert life.before() == []
    assert len(life.state()["runs"]) == 1
    life.state_file.unlink()
    life.state_file.mkdir()
    said = life.before()
    assert said[0] == ("The crash-loop state .git/shipwarden-rollback.json cannot be read: "
                       "Is a directory, starting with no history")
    assert said[1].startswith("Crash-loop check failed: IsADirectoryError: [Errno 21] Is a "
                              "directory: ")
    shipwarden._after_exit(0, False)  # returns, as the start-up command needs


def test_a_hold_released_by_hand_lets_the_commit_through(life, repos, cycles):
    bad = life.crash_loop()
    life.before()
    env = dict(os.environ, SHIPWARDEN_PYTHON=sys.executable,
               PYTHONPATH=os.path.dirname(shipwarden.__file__))
    released = []

    def release(wait):
        if wait == 2:
            released.append(subprocess.run(["sh", COMMAND, "release"], env=env,
                                           capture_output=True, text=True, timeout=30))

    messages, _ = cycles.run(3, release)
    assert released[0].returncode == 0
    assert log_messages(released[0].stdout) == [
        f"Released {short(bad)}: the watcher applies it at its next check while the branch is "
        "still there"]
    assert f"The hold on {short(bad)} was released, applying it" in messages
    assert repos.head() == bad
    again = subprocess.run(["sh", COMMAND, "release"], env=env, capture_output=True, text=True,
                           timeout=30)
    assert log_messages(again.stdout) == ["No commit is held back"]


def test_the_watcher_marks_a_settled_head_good(life, repos, cycles):
    life.start(0.4, stopped=True)
    repos.push({"app/main.py": "print('v2')\n"}, "v2")
    new = life.update()
    life.before()

    def time_passes(wait):
        life.clock.now += 40

    messages, _ = cycles.run(3, time_passes, QUOLVAT_AUTO_DEPLOY_INTERVAL="40")
    assert [m for m in messages if "last good" in m] == [
        f"{short(new)} has run for 80s: it is now the last good head"]
    assert life.state()["last_good"] == new


PROMPT = [
    # (the previous run: seconds, stopped, on the same head), prompt first check
    ("early end on this head", (0.4, False, True), True),
    ("a stop on this head", (0.4, True, True), False),
    ("a settled run on this head", (100, False, True), False),
    ("an early end on another head", (0.4, False, False), False),
]


@pytest.mark.parametrize("previous, prompt", [c[1:] for c in PROMPT], ids=[c[0] for c in PROMPT])
# The application of this run may end (early, again) before its watcher has read the state:
# its after-exit hook then waits for that watcher's prompt check all the same.
@pytest.mark.parametrize("app_ends_first", [False, True], ids=["watcher-first", "app-first"])
def test_prompt_first_check_after_an_early_end(life, repos, cycles, previous, prompt,
                                               app_ends_first):
    ran, stopped, same_head = previous
    if not same_head:
        life.start(100, stopped=True)
        repos.push({"app/main.py": "print('v2')\n"}, "v2")
    life.start(ran, stopped=stopped)
    if not same_head:
        life.update()
    life.before()
    if app_ends_first:
        life.clock.now += 0.2
        shipwarden._after_exit(1, False)
        life.messages()  # no watcher ran meanwhile here: the hook waited in vain
    messages, waits = cycles.run(1, QUOLVAT_AUTO_DEPLOY_INTERVAL="180")
    assert waits == ([3, 180] if prompt else [180, 180])
    notice = "The application ended early on this HEAD last time: first check in 3s"
    assert (notice in messages) == prompt
    # The prompt check is noted, so that the after-exit hook need not wait for it.
    assert (life.state()["checked"] == life.clock.now) == prompt
    if not app_ends_first:
        said = life.messages() + (shipwarden._after_exit(1, False) or life.messages())
        assert not any("made no check" in m for m in said)


def test_hooks_do_nothing_unless_switched_on(life, repos, monkeypatch, capsys):
    monkeypatch.delenv("QUOLVAT_AUTO_DEPLOY_ROLLBACK")
    shipwarden._before_start()
    shipwarden._after_exit(1, False)
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_ROLLBACK", "1")
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_DISABLE", "1")
    shipwarden._before_start()
    assert capsys.readouterr().out == "" and not life.state_file.exists()


@pytest.mark.parametrize("args", [[], ["after-exit"], ["after-exit", "-1"], ["after-exit", "1x"],
                                  ["after-exit", "1", "killed"], ["before-start", "now"], ["undo"]])
def test_command_refuses_what_it_does_not_know(args):
    done = subprocess.run(["sh", COMMAND, *args], capture_output=True, text=True, timeout=30)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == ("usage: shipwarden-rollback before-start | after-exit STATUS "
                           "[stopped] | release\n")
