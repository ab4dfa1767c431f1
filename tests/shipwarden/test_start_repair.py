"""Self-heal's start-up repair (`shipwarden-repair`, QUOLVAT_AUTO_DEPLOY_SELF_HEAL=1) on real
repositories: before the application starts, the lock files of a killed git are removed
whatever their age unless a running git may hold them, and a working copy whose update was
cut short is reset to HEAD and cleaned as an update does. A sound working copy is left
exactly as it is; so is everything without the setting."""

import os
import pathlib
import subprocess
import sys

import pytest

import shipwarden
from cycle_support import log_messages
from gitfixtures import fake_git, git, git_env, repos  # noqa: F401
from test_selfheal import end, hold_index_lock

ROOT = pathlib.Path(__file__).resolve().parents[2]
COMMAND = ROOT / "scripts" / "shipwarden-repair"


def run_repair(repos, capsys):
    capsys.readouterr()
    shipwarden._repair_at_start()
    return log_messages(capsys.readouterr().out)


@pytest.fixture
def work(repos, monkeypatch):
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_SELF_HEAL", "1")
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_REPO", str(repos.work))
    return repos.work


def interrupted_update(repos):
    """What a kill during `reset --hard` to a new commit leaves: the index lock, some tracked
    files already the new commit's, a file only the new commit has, HEAD still the old one."""
    new = repos.push({"app/main.py": "print('v2')\n", "app/added.py": "A = 1\n"}, "v2")
    git(repos.work, "fetch", "-q", "origin")
    (repos.work / "app" / "main.py").write_text("print('v2')\n")
    (repos.work / "app" / "added.py").write_text("A = 1\n")
    (repos.work / ".git" / "index.lock").write_bytes(b"DIRC")
    return new


# {work}: the working copy, {head}: its HEAD, as the lines show them.
LOCK = "removed stale lock {work}/.git/%s (no git of this container runs at its start)"
RESET = "an update was cut short, resetting the working copy to HEAD {head} (%s)"
DIFFER = RESET % "1 tracked file(s) differ from it"

CASES = [
    # (what the start finds, the repair's lines, untracked files kept besides Dockerfile and
    # logs)
    ("an interrupted update", "interrupted", [LOCK % "index.lock", DIFFER], []),
    ("an index lock alone", "index-lock",
     [LOCK % "index.lock", RESET % "a git that was writing the index was killed"], []),
    ("tracked files changed, no lock", "changed", [DIFFER], []),
    ("a ref lock of a killed fetch", "ref-lock", [LOCK % "refs/remotes/origin/main.lock"],
     ["scratch.tmp"]),
    ("a sound working copy", "sound", [], ["scratch.tmp"]),
]


@pytest.mark.parametrize("found, lines, kept", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_start_leaves_one_commit(work, repos, capsys, found, lines, kept):
    (work / "scratch.tmp").write_text("left by the application\n")
    (work / "Dockerfile").write_text("FROM scratch\n")
    (work / "app.log").write_text("a log\n")
    (work / ".git" / "shipwarden-rollback.lock").write_text("")  # the hooks' own lock stays
    if found == "interrupted":
        interrupted_update(repos)
    elif found == "index-lock":
        (work / ".git" / "index.lock").write_bytes(b"DIRC")
    elif found == "changed":
        (work / "README.md").write_text("edited in place\n")
    elif found == "ref-lock":
        (work / ".git" / "refs" / "remotes" / "origin" / "main.lock").write_text("")
    assert run_repair(repos, capsys) == [
        "Start-up repair: " + line.format(work=work, head=repos.first[:8]) for line in lines]
    # One commit, the one HEAD names; what an update would keep is kept.
    assert repos.head() == repos.first
    assert git(work, "status", "--porcelain", "--untracked-files=no") == ""
    untracked = sorted(git(work, "ls-files", "--others", "--exclude-standard").split())
    assert untracked == sorted(["Dockerfile", "app.log", *kept])
    locks = sorted(str(p.relative_to(work)) for p in (work / ".git").rglob("*.lock"))
    assert locks == [".git/shipwarden-rollback.lock"]
    assert run_repair(repos, capsys) == []  # and a second start finds nothing to do


def test_a_lock_a_running_git_holds_stays(work, repos, capsys):
    holder = hold_index_lock(work)
    try:
        assert run_repair(repos, capsys) == [
            f"Start-up repair: a running git may hold {work}/.git/index.lock, leaving the "
            "working copy as it is"]
        assert (work / ".git" / "index.lock").exists()
        assert (work / "README.md").read_text() == "edited locally\n"
    finally:
        end(holder)


def test_a_link_where_a_lock_goes_is_not_taken_for_one(work, repos, capsys, tmp_path):
    target = tmp_path / "elsewhere"
    target.write_text("not git's\n")
    (work / ".git" / "index.lock").symlink_to(target)
    (work / "scratch.tmp").write_text("left by the application\n")
    assert run_repair(repos, capsys) == []
    assert target.read_text() == "not git's\n"
    assert (work / ".git" / "index.lock").is_symlink() and (work / "scratch.tmp").exists()


@pytest.mark.parametrize("step, found", [("reset", "changed"), ("status", "changed"),
                                         ("status", "index-lock")])
def test_a_failed_git_step_is_logged_and_the_start_goes_on(work, repos, capsys, fake_git, step,
                                                          found):
    (work / "README.md").write_text("edited in place\n")
    if found == "index-lock":
        (work / ".git" / "index.lock").write_bytes(b"DIRC")
    fake_git(f'[ "$1" = {step} ] && {{ echo "fatal: cannot {step}" >&2; exit 128; }}')
    said = run_repair(repos, capsys)
    if step == "reset":
        assert said[-1] == "Start-up repair: git reset --hard failed: fatal: cannot reset"
    else:
        # A status that cannot be had is no reason to reset; the index lock of a killed git is.
        assert "Start-up repair: git status failed: fatal: cannot status" in said
        assert (said[-1].startswith("Start-up repair: an update was cut short")) == \
            (found == "index-lock")
    assert (work / "README.md").read_text() == ("v1\n" if found == "index-lock" else
                                                 "edited in place\n")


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
    (work / "README.md").write_text("edited in place\n")
    (work / ".git" / "index.lock").write_bytes(b"DIRC")
    assert run_repair(repos, capsys) == []
    assert (work / ".git" / "index.lock").exists()
    assert (work / "README.md").read_text() == "edited in place\n"


def test_the_command_and_its_usage(work, repos):
    (work / "README.md").write_text("edited in place\n")
    env = dict(os.environ, SHIPWARDEN_PYTHON=sys.executable,
               PYTHONPATH=os.path.dirname(shipwarden.__file__))
    done = subprocess.run(["sh", str(COMMAND)], env=env, capture_output=True, text=True,
                          timeout=30)
    assert (done.returncode, done.stderr) == (0, "")
    assert log_messages(done.stdout) == [
        "Start-up repair: " + DIFFER.format(head=repos.first[:8])]
    assert (work / "README.md").read_text() == "v1\n"
    refused = subprocess.run(["sh", str(COMMAND), "now"], env=env, capture_output=True,
                             text=True, timeout=30)
    assert (refused.returncode, refused.stdout) == (2, "")
    assert refused.stderr == ("usage: shipwarden-repair   (configured by QUOLVAT_AUTO_DEPLOY_* "
                              "variables)\n")


def test_the_entry_script_repairs_before_the_application_starts(work, repos, tmp_path):
    """The order in deploy/entrypoint.sh: the repair, then the application, on one commit."""
    interrupted_update(repos)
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
    assert log_messages(done.stdout)[-1] == "Start-up repair: " + DIFFER.format(
        head=repos.first[:8])
