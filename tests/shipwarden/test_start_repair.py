"""Self-heal's start-up repair (`shipwarden-repair`, QUOLVAT_AUTO_DEPLOY_SELF_HEAL=1) on real
repositories. It acts on the update journal alone: an update that a kill cut short (its reset
or its clean under way) is finished before the application starts, with only the lock files
of that update removed; with no open record the working copy is left exactly as it is,
whatever differs from HEAD (the application's run-time files and edits, a submodule
elsewhere), and a lock of another git (one in another PID namespace too) stays. What goes is
named. Nothing happens without the setting."""

import os
import pathlib
import subprocess
import sys
import time

import pytest

import shipwarden
from cycle_support import log_messages
from gitfixtures import end_holder, git, hold_index_lock
from journal_support import open_update, read_journal, submodule_elsewhere, write_update

ROOT = pathlib.Path(__file__).resolve().parents[2]
COMMAND = ROOT / "scripts" / "shipwarden-repair"


def run_repair(capsys):
    capsys.readouterr()
    shipwarden._repair_at_start()
    return log_messages(capsys.readouterr().out)


@pytest.fixture
def work(repos, monkeypatch):
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_SELF_HEAL", "1")
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_REPO", str(repos.work))
    return repos.work


def fetched_update(repos):
    """A new commit on the remote, fetched into the working copy, not applied."""
    new = repos.push({"app/main.py": "print('v2')\n", "app/added.py": "A = 1\n"}, "v2")
    git(repos.work, "fetch", "-q", "origin")
    return new


def partly_reset(repos):
    """What a kill during `reset --hard` to the new commit leaves: the index lock, some tracked
    files already the new commit's, a file only the new commit has, HEAD still the old one."""
    (repos.work / "app" / "main.py").write_text("print('v2')\n")
    (repos.work / "app" / "added.py").write_text("A = 1\n")
    (repos.work / ".git" / "index.lock").write_bytes(b"DIRC")


def aged(path, seconds):
    then = time.time() - seconds
    os.utime(path, (then, then))


# {work}: the working copy; {old}, {new}: the commits, as the lines show them.
CUT_SHORT = "the update {old} -> {new} was cut short while %s: finishing it"
REMOVED_LOCK = "removed the lock(s) its reset left: {work}/.git/index.lock"
CLEANED = "the clean removed 1 untracked path(s): scratch.tmp"
OTHERS_LOCK = ("leaving {work}/.git/%s as it is: no update of the watcher's was cut short "
               "(another git may hold it)")
NOT_OURS = ("leaving {work}/.git/index.lock and the working copy as they are: not from the "
            "update {old} -> {new} that was cut short (%s)")
DIFFER = "no update was cut short; %d tracked file(s) differ from HEAD {old}, left as they are"
UNTRACKED = ["Dockerfile", "app.log", "scratch.tmp"]  # what the application left, besides

CASES = [
    # (what the start finds, the repair's lines, HEAD after, untracked files after, tracked
    # files that differ after, lock files after, the record open after)
    ("no record, a sound working copy", [], "old", UNTRACKED, 0, [], False),
    ("no record, tracked files edited", [DIFFER % 2], "old", UNTRACKED, 2, [], False),
    ("no record, a killed git's index lock", [OTHERS_LOCK % "index.lock", DIFFER % 1], "old",
     UNTRACKED, 1, ["index.lock"], False),
    ("no record, a killed fetch's ref lock", [OTHERS_LOCK % "refs/remotes/origin/main.lock"],
     "old", UNTRACKED, 0, ["refs/remotes/origin/main.lock"], False),
    ("cut short while resetting", [CUT_SHORT % "resetting", REMOVED_LOCK, CLEANED], "new",
     ["Dockerfile", "app.log"], 0, [], False),
    ("cut short while resetting, the new commit gone", [
        "the update {old} -> {gone} was cut short while resetting and {gone} is gone: going "
        "back to {old}", REMOVED_LOCK,
        "the clean removed 2 untracked path(s): app/added.py, scratch.tmp"], "old",
     ["Dockerfile", "app.log"], 0, [], False),
    ("cut short while cleaning", [CUT_SHORT % "cleaning", CLEANED], "new",
     ["Dockerfile", "app.log"], 0, [], False),
    ("a rollback's reset cut short", [CUT_SHORT % "resetting", REMOVED_LOCK, CLEANED], "new",
     ["Dockerfile", "app.log"], 0, [], False),
    ("cut short, a lock older than the update", [NOT_OURS % "older than that update"], "old",
     UNTRACKED + ["app/added.py"], 1, ["index.lock"], True),
    ("cut short while cleaning, a lock", [
        NOT_OURS % "found after that update's reset had gone through"], "new", UNTRACKED, 0,
     ["index.lock"], True),
    ("applied, its restart due", [], "new", UNTRACKED, 0, [], False),
    ("cut short, HEAD moved by someone else", [
        "HEAD is {other}, neither end of the update {old} -> {new} that was cut short: "
        "something else moved it, leaving the working copy as it is"], "other", UNTRACKED, 0,
     [], False),
]


@pytest.mark.parametrize("found, lines, head, untracked, differing, locks, still_open",
                         CASES, ids=[c[0] for c in CASES])
def test_the_start_acts_on_the_journal_alone(work, repos, capsys, found, lines, head, untracked,
                                             differing, locks, still_open):
    old = repos.first
    new = fetched_update(repos)
    heads = {"old": old, "new": new}
    gone = "1234567890abcdef1234567890abcdef12345678"
    (work / "scratch.tmp").write_text("left by the application\n")
    (work / "Dockerfile").write_text("FROM scratch\n")
    (work / "app.log").write_text("a log\n")
    (work / ".git" / "shipwarden-rollback.lock").write_text("")  # the hooks' own lock stays
    if found == "no record, tracked files edited":
        (work / "README.md").write_text("edited in place\n")
        (work / "app" / "main.py").write_text("print('hot fix')\n")
    elif found == "no record, a killed git's index lock":
        (work / "README.md").write_text("edited in place\n")
        (work / ".git" / "index.lock").write_bytes(b"DIRC")
    elif found == "no record, a killed fetch's ref lock":
        (work / ".git" / "refs" / "remotes" / "origin" / "main.lock").write_text("")
    elif found == "cut short while resetting":
        write_update(work, "resetting", old, new, started=time.time() - 5)
        partly_reset(repos)
    elif found == "cut short while resetting, the new commit gone":
        write_update(work, "resetting", old, gone, started=time.time() - 5)
        partly_reset(repos)
    elif found == "a rollback's reset cut short":
        # At a start, from a head that crash-looped back to the last good one.
        git(work, "reset", "-q", "--hard", new)
        write_update(work, "resetting", new, old, started=time.time() - 5, by="rollback")
        (work / "app" / "main.py").write_text("print('v1')\n")
        (work / ".git" / "index.lock").write_bytes(b"DIRC")
        heads = {"old": new, "new": old}  # as the line names them: from, to
    elif found == "cut short while cleaning":
        git(work, "reset", "-q", "--hard", new)
        write_update(work, "cleaning", old, new)
    elif found == "cut short, a lock older than the update":
        partly_reset(repos)
        aged(work / ".git" / "index.lock", 60)
        write_update(work, "resetting", old, new, started=time.time() - 5)
    elif found == "cut short while cleaning, a lock":
        git(work, "reset", "-q", "--hard", new)
        write_update(work, "cleaning", old, new, started=time.time() - 5)
        (work / ".git" / "index.lock").write_bytes(b"DIRC")
    elif found == "applied, its restart due":
        git(work, "reset", "-q", "--hard", new)
        write_update(work, "restart_due", old, new)
    elif found == "cut short, HEAD moved by someone else":
        (work / "local.txt").write_text("an operator's commit\n")
        git(work, "add", "local.txt")
        git(work, "commit", "-q", "-m", "local")
        heads["other"] = repos.head()
        write_update(work, "resetting", old, new)
    shown = {name: commit[:8] for name, commit in heads.items()}
    assert run_repair(capsys) == [
        "Start-up repair: " + line.format(work=work, gone=gone[:8], **shown) for line in lines]
    assert repos.head() == heads[head]
    assert len(git(work, "status", "--porcelain", "--untracked-files=no").splitlines()) == differing
    assert sorted(git(work, "ls-files", "--others", "--exclude-standard").split()) == sorted(untracked)
    found_locks = sorted(str(p.relative_to(work / ".git")) for p in (work / ".git").rglob("*.lock"))
    assert found_locks == sorted(["shipwarden-rollback.lock", "shipwarden-update.lock", *locks])
    assert (open_update(work) is not None) == still_open
    # The application starts on HEAD, and the journal says so.
    assert read_journal(work)["application"]["commit"] == repos.head()
    if not still_open:
        before = git(work, "status", "--porcelain", "--untracked-files=all")
        again = run_repair(capsys)  # a second start finds nothing more to do
        assert all(" was cut short while" not in line for line in again), again
        assert git(work, "status", "--porcelain", "--untracked-files=all") == before


def test_a_submodule_elsewhere_is_left_as_it_is(repos, work, capsys, tmp_path):
    """A pointer that moved with an update leaves the submodule at its old commit (a hard
    reset does not move submodules): that is no cut-short update, at this start or the next."""
    first = submodule_elsewhere(repos, tmp_path)
    (work / "uploads").mkdir()
    (work / "uploads" / "a.png").write_bytes(b"\x89PNG")
    head = repos.head()
    for _ in range(2):
        assert run_repair(capsys) == [
            f"Start-up repair: no update was cut short; 1 tracked file(s) differ from HEAD "
            f"{head[:8]}, left as they are"]
        assert git(work / "lib", "rev-parse", "HEAD").strip() != first
        assert (work / "uploads" / "a.png").read_bytes() == b"\x89PNG"
        assert repos.head() == head


def test_a_lock_a_running_git_holds_stays(work, repos, capsys):
    write_update(work, "resetting", repos.first, fetched_update(repos), started=time.time() - 5)
    holder = hold_index_lock(work)  # taken after the record: only the running git tells
    try:
        assert run_repair(capsys) == [
            "Start-up repair: a running git may work in the working copy, leaving the update "
            f"{repos.first[:8]} -> {repos.head(repos.dev)[:8]} that was cut short as it is for now"]
        assert (work / ".git" / "index.lock").exists()
        assert (work / "README.md").read_text() == "edited locally\n"
    finally:
        end_holder(holder)


@pytest.mark.skipif(os.geteuid() != 0, reason="a PID namespace needs root")
@pytest.mark.parametrize("record, why", [
    ("none", "as it is: no update of the watcher's was cut short"),
    ("an update older than the lock's git", "made after that update's reset could still run"),
    ("an update newer than the lock", "older than that update"),
])
def test_a_lock_a_git_in_another_pid_namespace_holds_stays(work, repos, record, why):
    """The repair runs in a PID namespace of its own, as in a container, where no process of
    the git that holds the lock (a developer's, on a working copy mounted from the host) shows
    in /proc: the journal alone keeps the lock."""
    new = fetched_update(repos)
    holder = hold_index_lock(work)
    if record == "an update older than the lock's git":
        write_update(work, "resetting", repos.first, new, started=time.time() - 600)
    elif record == "an update newer than the lock":
        aged(work / ".git" / "index.lock", 60)
        write_update(work, "resetting", repos.first, new, started=time.time() - 5)
    try:
        env = dict(os.environ, PYTHONPATH=os.path.dirname(shipwarden.__file__))
        done = subprocess.run(
            ["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c",
             "import shipwarden; shipwarden._repair_at_start()"], env=env, capture_output=True,
            text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        lines = log_messages(done.stdout)
        assert any(line.startswith(f"Start-up repair: leaving {work}/.git/index.lock")
                   and why in line for line in lines), lines
        assert (work / ".git" / "index.lock").exists()
        assert (work / "README.md").read_text() == "edited locally\n"
        assert holder.poll() is None  # the commit still waits for its editor, lock and all
    finally:
        end_holder(holder)


def test_a_link_is_neither_a_lock_nor_a_journal(work, repos, capsys, tmp_path):
    target = tmp_path / "elsewhere"
    target.write_text("not git's\n")
    (work / ".git" / "index.lock").symlink_to(target)
    (work / ".git" / "shipwarden-update.json").symlink_to(target)
    (work / "scratch.tmp").write_text("left by the application\n")
    said = run_repair(capsys)
    assert said[0] == ("Start-up repair: the update journal .git/shipwarden-update.json is a "
                       "symbolic link, not followed, leaving the working copy as it is")
    assert target.read_text() == "not git's\n"
    assert (work / ".git" / "index.lock").is_symlink() and (work / "scratch.tmp").exists()


@pytest.mark.parametrize("step", ["reset", "status"])
def test_a_failed_git_step_is_logged_and_the_start_goes_on(work, repos, capsys, fake_git, step):
    if step == "reset":
        write_update(work, "resetting", repos.first, fetched_update(repos))
    (work / "README.md").write_text("edited in place\n")
    fake_git(f'[ "$1" = {step} ] || [ "$2" = {step} ] && '
             f'{{ echo "fatal: cannot {step}" >&2; exit 128; }}')
    said = run_repair(capsys)
    assert f"Start-up repair: git {step}{' --hard' if step == 'reset' else ''} failed: " \
           f"fatal: cannot {step}" in said
    assert (work / "README.md").read_text() == "edited in place\n"
    assert (open_update(work) is not None) == (step == "reset")  # tried again at the next start


@pytest.mark.parametrize("setting", [
    {"QUOLVAT_AUTO_DEPLOY_SELF_HEAL": ""},
    {"QUOLVAT_AUTO_DEPLOY_SELF_HEAL": "yes"},
    {"QUOLVAT_AUTO_DEPLOY_DISABLE": "1"},
    {"QUOLVAT_AUTO_DEPLOY_REPO": "/nonexistent"},
], ids=["unset", "not-1", "watcher-off", "no-working-copy"])
def test_nothing_happens_unless_switched_on_for_a_working_copy(work, repos, capsys, monkeypatch,
                                                               setting):
    for name, value in setting.items():
        monkeypatch.setenv(name, value)
    write_update(work, "resetting", repos.first, fetched_update(repos), started=time.time() - 5)
    partly_reset(repos)
    assert run_repair(capsys) == []
    assert (work / ".git" / "index.lock").exists()
    assert (work / "app" / "main.py").read_text() == "print('v2')\n"
    assert open_update(work)["phase"] == "resetting"


def test_the_command_and_its_usage(work, repos):
    new = fetched_update(repos)
    write_update(work, "cleaning", repos.first, new)
    git(work, "reset", "-q", "--hard", new)
    env = dict(os.environ, SHIPWARDEN_PYTHON=sys.executable,
               PYTHONPATH=os.path.dirname(shipwarden.__file__))
    done = subprocess.run(["sh", str(COMMAND)], env=env, capture_output=True, text=True,
                          timeout=30)
    assert (done.returncode, done.stderr) == (0, "")
    assert log_messages(done.stdout) == [
        f"Start-up repair: the update {repos.first[:8]} -> {new[:8]} was cut short while "
        "cleaning: finishing it"]
    # Who starts the application on which commit: the command's parent, this test.
    application = read_journal(work)["application"]
    assert (application["commit"], application["supervisor"]["pid"]) == (new, os.getpid())
    refused = subprocess.run(["sh", str(COMMAND), "now"], env=env, capture_output=True,
                             text=True, timeout=30)
    assert (refused.returncode, refused.stdout) == (2, "")
    assert refused.stderr == ("usage: shipwarden-repair   (configured by QUOLVAT_AUTO_DEPLOY_* "
                              "variables)\n")


def test_the_entry_script_repairs_before_the_application_starts(work, repos, tmp_path):
    """The order in deploy/entrypoint.sh: the repair, then the application, on one commit."""
    new = fetched_update(repos)
    write_update(work, "resetting", repos.first, new, started=time.time() - 5)
    partly_reset(repos)
    seen = tmp_path / "seen"
    app = ("import pathlib, subprocess, sys\n"
           "status = subprocess.run(['git', 'status', '--porcelain', '--untracked-files=all'],"
           " cwd=sys.argv[1], capture_output=True, text=True).stdout\n"
           "lock = pathlib.Path(sys.argv[1], '.git', 'index.lock').exists()\n"
           "pathlib.Path(sys.argv[2]).write_text(repr((status, lock)))\n")
    env = dict(os.environ, SHIPWARDEN_PYTHON=sys.executable, SHIPWARDEN_WATCH="true",
               SHIPWARDEN_REPAIR=str(COMMAND), PYTHONPATH=os.path.dirname(shipwarden.__file__))
    done = subprocess.run(["sh", str(ROOT / "deploy" / "entrypoint.sh"), sys.executable, "-c", app,
                           str(work), str(seen)], env=env, capture_output=True, text=True,
                          timeout=60, start_new_session=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert seen.read_text() == repr(("", False))
    assert repos.head() == new
    assert log_messages(done.stdout)[0] == (f"Start-up repair: the update {repos.first[:8]} -> "
                                            f"{new[:8]} was cut short while resetting: finishing it")
