"""`shipwarden-watch` stops cleanly, with the real watcher, real git and real signals: during
the wait it stops at once; during an update of a large commit the reset (and its clean) finish
and no lock file is left; a git step that does not finish within the grace is ended with
SIGTERM; the check before applying (its git steps and its command) is ended at once, and
nothing the command started outlives the check. Each stop logs one line through the module's
`log`."""

import os
import pathlib
import shlex
import shutil
import signal
import sys
import time

import pytest

from entry_support import WAIT, Child, watcher_env
from gitfixtures import GitHold, Repos, git, isolate_git
from kit import until, written

pytestmark = [pytest.mark.slow, pytest.mark.no_refleak]

WRAPPER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "shipwarden-watch"
STOPPING = "Received SIGTERM, watcher stopping"
GIT_GRACE_S = 6  # the runner's grace (git/stop.h)


def start(work, **settings):
    env = watcher_env(work, SHIPWARDEN_PYTHON=sys.executable)
    env.update(settings)
    return Child(["sh", str(WRAPPER)], env)


@pytest.fixture
def world(monkeypatch, tmp_path):
    isolate_git(monkeypatch, tmp_path)
    return Repos(tmp_path, {"app.py": "print('v1')\n"}, work="app")


def stop_lines(child):
    return [line for line in child.lines if "watcher stopping" in line]


def test_stop_while_waiting_is_immediate(world):
    work = world.work
    # A long interval: the watcher is in its first wait once it has logged its head, and a
    # stop that waited for the interval would take ten minutes, far beyond WAIT.
    with start(work, QUOLVAT_AUTO_DEPLOY_INTERVAL="600") as child:
        child.wait_for("Current HEAD: ")
        child.proc.send_signal(signal.SIGTERM)
        assert child.proc.wait(timeout=WAIT) == 0
        child.output()
    assert stop_lines(child) == [child.lines[-2]] and STOPPING in child.lines[-2]
    assert child.lines[-1].endswith("] [auto_deploy] Watcher cancelled, exiting")
    assert not [line for line in child.lines if "Checking for updates" in line]


LARGE = 30000  # files of the large commit, in 300 folders


@pytest.fixture(scope="module")
def large_remote(tmp_path_factory):
    """A bare remote whose main is one commit past `old`: app.py changed and LARGE new files.
    Built once for the module; each test clones it at `old` (see large_world)."""
    root = tmp_path_factory.mktemp("large")
    with pytest.MonkeyPatch.context() as mp:
        isolate_git(mp, root)
        repos = Repos(root, {"app.py": "print('v1')\n"}, work=None)
        files = {f"data/d{d:03}/f{f:02}.py": f"N = {d * 100 + f}\n"
                 for d in range(LARGE // 100) for f in range(100)}
        new = repos.push({**files, "app.py": "print('v2')\n"}, f"{LARGE:,} files")
    return repos.remote, repos.first, new


@pytest.fixture
def large_world(monkeypatch, tmp_path, large_remote):
    """A working copy of the large remote at its old commit (origin/main already the new one,
    which the watcher's first fetch confirms), with an untracked file; (work, old, new)."""
    remote, old, new = large_remote
    isolate_git(monkeypatch, tmp_path)
    work = tmp_path / "app"
    git(tmp_path, "clone", "-q", "--no-checkout", "-b", "main", str(remote), str(work))
    git(work, "reset", "-q", "--hard", old)
    (work / "scratch.tmp").write_text("untracked\n")
    return work, old, new


def assert_one_whole_commit(work, child, old, new):
    """What a stop during an update leaves, whenever it lands: no lock, one stop line, no
    restart, and the working copy wholly the old commit (nothing reset, nothing cleaned) or
    wholly the new one (every file of it, nothing changed, the untracked file cleaned).
    Returns the commit it is."""
    assert not (work / ".git" / "index.lock").exists()
    assert len(stop_lines(child)) == 1
    assert not [line for line in child.lines if "restart" in line.lower()]
    head = git(work, "rev-parse", "HEAD").strip()
    status = git(work, "status", "--porcelain", "--untracked-files=all")
    if head == new:
        assert status == ""
        assert len(list((work / "data").rglob("*.py"))) == LARGE
    else:
        assert head == old
        assert status == "?? scratch.tmp\n"
    return head


@pytest.mark.parametrize("held, applied", [
    # The stop lands while the changed files are listed: no later git step starts, so the
    # reset never begins and the old commit stays, with its untracked file.
    pytest.param("diff", False, id="before-the-reset"),
    # The stop lands while the reset runs: it finishes, and so does its clean.
    pytest.param("reset", True, id="during-the-reset"),
])
def test_stop_during_a_large_update_lets_reset_and_clean_finish(large_world, held, applied):
    work, old, new = large_world
    hold = GitHold(work.parent, held)
    with start(work, **hold.env) as child:
        hold.wait_held()
        # The signal is pending before the held step can end, so the watcher has taken it
        # by the time it sees the step's result.
        child.proc.send_signal(signal.SIGTERM)
        hold.release()
        assert child.proc.wait(timeout=WAIT) == 0
        child.output()
    assert assert_one_whole_commit(work, child, old, new) == (new if applied else old)
    assert [line.split("] [auto_deploy] ")[1] for line in stop_lines(child)] == [STOPPING]
    assert bool([line for line in child.lines if "Changed files (30001)" in line]) == applied


def test_stop_right_after_the_changed_files_line_leaves_one_whole_commit(large_world):
    # Whether the reset has begun when the signal lands depends on the machine's speed;
    # either way the working copy is one whole commit (each branch is forced above).
    work, old, new = large_world
    with start(work) as child:
        child.wait_for("Changed files (30001)")
        child.proc.send_signal(signal.SIGTERM)
        assert child.proc.wait(timeout=WAIT) == 0
        child.output()
    assert_one_whole_commit(work, child, old, new)


def test_git_step_past_the_grace_is_ended_with_sigterm(world):
    work = world.work
    # A fetch that stalls: the local transport runs this command in place of upload-pack,
    # and the file it makes says that the fetch is under way.
    fetching = work.parent / "fetching"
    git(work, "config", "remote.origin.uploadpack", f"touch '{fetching}'; sleep 60; git-upload-pack")
    with start(work) as child:
        until(fetching.exists, f"{fetching.name} appearing", every=0.02)
        began = time.monotonic()
        child.proc.send_signal(signal.SIGTERM)
        assert child.proc.wait(timeout=WAIT) == 0
        took = time.monotonic() - began
        child.output()
    # Not before the grace; the stalled fetch would take a minute, WAIT (the bound of the
    # wait above) is half that.
    assert took >= GIT_GRACE_S
    assert [line.split("] [auto_deploy] ")[1] for line in stop_lines(child)] == [
        STOPPING + " (git fetch ended after 6s)"]
    # The module reported nothing about the fetch it did not get to finish.
    assert not [line for line in child.lines if "fetch failed" in line]
    assert not (work / ".git" / "index.lock").exists()


# ---- a stop during the check before applying ---------------------------------------------
# The check runs through the same runner as the cycle's git, as steps that a stop ends at once:
# its git steps and the operator's command are sent SIGTERM (SIGKILL a second later), nothing
# the command started stays, and the new commit is not applied.

STOP_BOUND = 5  # seconds from the signal to the watcher's exit: a loaded machine's margin


def stall_git(bindir, step, pidfile):
    """A `git` first on the search path whose `step` writes its pid and waits a minute."""
    bindir.mkdir()
    script = bindir / "git"
    script.write_text(f'#!/bin/sh\n[ "$1" = {step} ] && {{ echo $$ > {pidfile}; exec sleep 60; }}\n'
                      f'exec {shutil.which("git")} "$@"\n')
    script.chmod(0o755)
    return f"{bindir}{os.pathsep}{os.environ['PATH']}"


def gone(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


CHECK_STOPS = [
    # (what runs when the stop comes, the command's script, the stalled git step, what the
    # line names)
    ("git diff-tree", None, "diff-tree", "git diff-tree ended"),
    ("git cat-file", None, "cat-file", "git cat-file ended"),
    ("git read-tree", "true", "read-tree", "git read-tree ended"),
    ("git checkout-index", "true", "checkout-index", "git checkout-index ended"),
    ("verify command", "echo $$ > {pid}; exec sleep 60", None, "verify command ended"),
    # SIGKILL follows a second after the SIGTERM it ignores.
    ("verify command ignoring SIGTERM", "trap '' TERM; echo $$ > {pid}; exec sleep 60", None,
     "verify command ended"),
]


@pytest.mark.parametrize("command, step, ended", [c[1:] for c in CHECK_STOPS],
                         ids=[c[0] for c in CHECK_STOPS])
def test_a_stop_during_the_check_ends_it_at_once(world, tmp_path, command, step, ended):
    work = world.work
    old = git(work, "rev-parse", "HEAD").strip()
    pidfile, scratch = tmp_path / "stalled.pid", tmp_path / "scratch"
    scratch.mkdir()
    settings = {"QUOLVAT_AUTO_DEPLOY_VERIFY": "1", "TMPDIR": str(scratch)}
    if command:
        settings["QUOLVAT_AUTO_DEPLOY_VERIFY_COMMAND"] = shlex.join(
            ["sh", "-c", command.format(pid=pidfile)])
    if step:
        settings["PATH"] = stall_git(tmp_path / "bin", step, pidfile)
    with start(work, **settings) as child:
        child.wait_for("No new commits")
        world.push({"app.py": "print('v2')\n"}, "v2")
        stalled = int(written(pidfile))
        began = time.monotonic()
        child.proc.send_signal(signal.SIGTERM)
        assert child.proc.wait(timeout=WAIT) == 0
        took = time.monotonic() - began
        child.output()
    assert took < STOP_BOUND
    assert [line.split("] [auto_deploy] ")[1] for line in stop_lines(child)] == [
        f"{STOPPING} ({ended})"]
    assert child.lines[-1].endswith("] [auto_deploy] Watcher cancelled, exiting")
    assert gone(stalled)
    # Nothing applied, nothing left: not the scratch checkout, not a lock.
    assert git(work, "rev-parse", "HEAD").strip() == old
    assert git(work, "status", "--porcelain", "--untracked-files=all") == ""
    assert list(scratch.iterdir()) == []
    assert not (work / ".git" / "index.lock").exists()


# What a verify command may leave running; each writes the leftover's pid, then passes.
LEFTOVERS = [
    ("in the background", "sleep 60 & echo $! > {pid}"),
    ("in a session of its own", "setsid sleep 60 & echo $! > {pid}"),
    ("a daemon whose parent is gone", "sh -c 'setsid sleep 60 & echo $! > {pid}' & wait"),
    ("a daemon with a clean environment", "setsid env -i sleep 60 & echo $! > {pid}"),
]


@pytest.mark.parametrize("leaves", [c[1] for c in LEFTOVERS], ids=[c[0] for c in LEFTOVERS])
def test_nothing_the_command_started_outlives_the_check(world, tmp_path, leaves):
    work = world.work
    pidfile = tmp_path / "leftover.pid"
    command = shlex.join(["sh", "-c", leaves.format(pid=pidfile)])
    with start(work, QUOLVAT_AUTO_DEPLOY_VERIFY="1",
               QUOLVAT_AUTO_DEPLOY_VERIFY_COMMAND=command) as child:
        child.wait_for("No new commits")
        world.push({"README.md": "docs\n"}, "docs")
        child.wait_for("verify command exited with status 0")
        leftover = int(written(pidfile))
        # Ended and reaped before the check's line: never a zombie of the watcher's.
        assert not pathlib.Path(f"/proc/{leftover}").exists()
        child.wait_for("Only non-code files changed")
