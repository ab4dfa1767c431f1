"""The crash-loop rollback (QUOLVAT_AUTO_DEPLOY_ROLLBACK=1) on real git repositories: the
start-up hooks count early ends within the window, roll a head an update brought in back to
the last good head and hold it back; the watcher honours the hold until the branch moves on,
marks a settled head good and checks promptly after an early end. Missing or broken state is
no history, never a failed start. Time is the module's `time`, a fake clock here."""

import json
import os
import subprocess
import sys

import pytest

import shipwarden
from cycle_support import Clock, cycles, log_messages  # noqa: F401 (fixtures)
from gitfixtures import fake_git, git, git_env, repos  # noqa: F401 (fixtures)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMMAND = os.path.join(ROOT, "scripts", "shipwarden-rollback")


class Life:
    """The container's life as the start-up hooks see it: starts of the application on the
    working copy, each lasting a while and ending with a status."""

    def __init__(self, repos, clock, capsys):
        self.repos, self.clock, self.capsys = repos, clock, capsys
        self.state_file = repos.work / ".git" / "shipwarden-rollback.json"

    def messages(self):
        return log_messages(self.capsys.readouterr().out)

    def before(self):
        self.capsys.readouterr()
        shipwarden._before_start()
        return self.messages()

    def start(self, ran, status=1, stopped=False, gap=0):
        """One run: `gap` seconds after the last, `ran` seconds long. The messages of both
        hooks."""
        self.clock.now += gap
        said = self.before()
        self.clock.now += ran
        shipwarden._after_exit(status, stopped)
        return said + self.messages()

    def update(self):
        """What the watcher does with new commits: the working copy at the remote's head."""
        git(self.repos.work, "fetch", "-q", "origin")
        git(self.repos.work, "reset", "-q", "--hard", "origin/main")
        return self.repos.head()

    def state(self):
        return json.loads(self.state_file.read_text())

    def crash_loop(self):
        """The first head settles; a pushed one then ends early three times. Gives the bad
        head; the next start rolls back."""
        self.start(100, 143, stopped=True)
        self.repos.push({"app/main.py": "raise SystemExit(1)\n"}, "broken")
        bad = self.update()
        for _ in range(3):
            self.start(0.4)
        return bad


@pytest.fixture
def life(cycles, repos, monkeypatch, capsys):
    clock = Clock()
    monkeypatch.setattr(shipwarden, "time", clock)
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_ROLLBACK", "1")
    return Life(repos, clock, capsys)


def short(head):
    return head[:8]


def test_a_crash_loop_rolls_back_to_the_last_good_head(life, repos):
    good = repos.first
    assert life.start(100, 143, stopped=True) == [
        f"{short(good)} has run for 100s: it is now the last good head"]
    repos.push({"app/main.py": "raise SystemExit(1)\n"}, "broken")
    bad = life.update()
    (repos.work / "scratch.tmp").write_text("left by the application\n")
    (repos.work / "Dockerfile").write_text("FROM scratch\n")

    ended = "The application ended after 0.4s with status 1 on " + short(bad)
    assert life.start(0.4) == [f"{ended} (1 early end(s) within 300s)"]
    # From the second early end on, the watcher of the run checked promptly: the hook waits.
    assert life.start(0.4) == [f"{ended} (2 early end(s) within 300s)",
                               "Waiting up to 33s for the watcher's prompt check",
                               "The watcher made no check in time"]
    life.start(0.4)
    assert life.before() == [
        f"Crash loop on {short(bad)}: the application ended early 3 times within 300s",
        f"Rolling back to the last good head {short(good)}; {short(bad)} is held back until the "
        "branch moves on",
    ]
    assert repos.head() == good
    # Reset and cleaned, as an update does: only the Dockerfile stays.
    assert git(repos.work, "status", "--porcelain") == "?? Dockerfile\n"
    assert sorted(p.name for p in repos.work.iterdir()) == [".git", "Dockerfile", "README.md",
                                                            "app"]
    state = life.state()
    assert (state["version"], state["image_head"], state["last_good"], state["held_back"]) == \
        (1, good, good, bad)
    assert state["runs"][-1] == {"head": good, "started": life.clock.now, "ended": None,
                                 "status": None, "stopped": False}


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


def test_the_watcher_honours_the_hold_until_the_branch_moves_on(life, repos, cycles):
    bad = life.crash_loop()
    life.before()
    fix = []

    def push_fix(wait):
        if wait == 3:
            fix.append(repos.push({"app/main.py": "print('fixed')\n"}, "fix"))

    messages, _ = cycles.run(4, push_fix)
    holding = (f"Holding back {short(bad)} (the application kept ending early on it) until the "
               "branch moves on")
    assert messages.count(holding) == 1
    assert f"New commits detected: {short(repos.first)} -> {short(bad)}" not in messages
    assert f"The branch moved on from held-back {short(bad)} to {short(fix[0])}" in messages
    assert repos.head() == fix[0] and cycles.restarts == ["1 code file(s) changed"]
    assert life.state()["held_back"] is None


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
def test_prompt_first_check_after_an_early_end(life, repos, cycles, previous, prompt):
    ran, stopped, same_head = previous
    if not same_head:
        life.start(100, stopped=True)
        repos.push({"app/main.py": "print('v2')\n"}, "v2")
    life.start(ran, stopped=stopped)
    if not same_head:
        life.update()
    life.before()
    messages, waits = cycles.run(1, QUOLVAT_AUTO_DEPLOY_INTERVAL="180")
    assert waits == ([3, 180] if prompt else [180, 180])
    notice = "The application ended early on this HEAD last time: first check in 3s"
    assert (notice in messages) == prompt
    # The prompt check is noted, so that the after-exit hook need not wait for it.
    assert (life.state()["checked"] == life.clock.now) == prompt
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
