"""The watcher against a git that misbehaves and against remotes that change under it.

A fake `git` first on the search path hangs, ignores SIGTERM, prints bytes that are not
text or floods its output: `run_git` returns on time with what the plain `subprocess.run`
route gives, and the loop keeps polling. A real git whose transport stalls on a loopback
server: time-outs and interrupts leave no process and no connection behind. Real
repositories: a fetch that fails while the listing answers, a force-push, a moved tag, an
empty commit, a deleted branch, a remote that disappears and comes back, a dirty working
copy and a stale `index.lock`, each driven cycle by cycle through the real loop."""

import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import faultkit  # noqa: F401  (first: the sibling fixture modules)
import shipwarden
from cycle_support import Run
from gitfixtures import git
from kit import until

pytestmark = pytest.mark.no_refleak
WAIT = 15  # seconds a time-out of 2 may take at most, with a loaded machine's slack


def python_route(args, cwd, timeout=60):
    """run_git's steps written out with subprocess.run."""
    try:
        done = subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)
        return (done.returncode, done.stdout or "", done.stderr or "")
    except subprocess.TimeoutExpired:
        return (-1, "", f"git {' '.join(args)} timed out after {int(timeout)}s")
    except Exception as e:  # noqa: BLE001
        return (-1, "", str(e))


MISBEHAVING = {
    "hangs": "exec sleep 60",
    "ignores SIGTERM": "trap '' TERM; exec sleep 60",
    "not text": r"printf 'ok \377\376 garbage\n'; exit 0",
    "not text on stderr": r"printf '\200\201' >&2; exit 3",
    "floods stdout": "head -c 20000000 /dev/zero | tr '\\0' x; exit 0",
    "floods stderr": "head -c 5000000 /dev/zero | tr '\\0' e >&2; exit 128",
    "dies by a signal": "kill -9 $$",
    "closes its output early": "exec >&- 2>&-; sleep 0.2; exit 0",
}


@pytest.mark.parametrize("behaviour", [
    pytest.param(b, marks=pytest.mark.slow) if "sleep 60" in MISBEHAVING[b] else b
    for b in sorted(MISBEHAVING)])
def test_run_git_returns_on_time_with_the_routes_result(fake_git, tmp_path, behaviour):
    fake_git(MISBEHAVING[behaviour])
    start = time.monotonic()
    got = shipwarden.run_git(["status"], str(tmp_path), 2)
    elapsed = time.monotonic() - start
    assert elapsed < WAIT
    if behaviour in ("hangs", "ignores SIGTERM"):
        assert got == (-1, "", "git status timed out after 2s") and elapsed >= 2
    else:
        assert got == python_route(["status"], str(tmp_path), 2)
    if behaviour.startswith("floods"):
        assert len(got[1]) + len(got[2]) >= 5_000_000


def stat_of(pid):
    """(name, state, session) of a process, or None when it is gone."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = stat.rsplit(")", 1)[1].split()
    return stat[stat.index("(") + 1:stat.rindex(")")], fields[0], int(fields[3])


def running_in_session(sid, but=()):
    """{pid: name} of the processes of session `sid` that still run, apart from the pids in
    `but`. A zombie (killed, not yet reaped by whoever inherited it) does not run."""
    found = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        stat = stat_of(entry) if int(entry) not in but else None
        if stat is not None and stat[2] == sid and stat[1] != "Z":
            found[int(entry)] = stat[0]
    return found


class Stall:
    """A loopback TCP server that accepts every connection, reads what it is sent and never
    answers; `open()` counts the connections whose client has not closed them."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.accepted, self.closed = 0, 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._hold, args=(conn,), daemon=True).start()

    def _hold(self, conn):
        with conn:
            while conn.recv(65536):
                pass
        with self.lock:
            self.closed += 1

    def open(self):
        with self.lock:
            return self.accepted - self.closed

    def close(self):
        self.server.close()


# A child interpreter in a session of its own runs the git runner and then waits, so that
# what its git runs left behind can be counted by session while it is still there. Its git
# children run without a preloaded sanitizer runtime, which stalls git's http helper.
RUNNER = """
import os, sys, shipwarden
os.environ.pop("LD_PRELOAD", None)
repo, times, timeout = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
try:
    for _ in range(times):
        print(shipwarden.run_git(["fetch", "origin", "main", "--tags"], repo, timeout), flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def stalled_origin(repos):
    """The working copy with its origin on a loopback http server that never answers, so
    that each fetch waits in git's http transport helper until the runner ends it (no proxy
    in between: the isolated git environment of `repos` names none)."""
    stall = Stall()
    git(repos.work, "remote", "set-url", "origin", f"http://127.0.0.1:{stall.port}/app.git")
    yield repos.work, stall
    stall.close()


@pytest.mark.slow
@pytest.mark.parametrize("ending", ["time-outs", "interrupt"])
def test_a_stalled_transport_leaves_nothing_running(stalled_origin, ending):
    """Time-outs (six in a row) and an interrupt to the runner's process group, as a
    terminal's Ctrl-C sends it, each end git together with the transport helper it started
    and close the helper's connection."""
    work, stall = stalled_origin
    times, timeout = (6, 1) if ending == "time-outs" else (1, 60)
    child = subprocess.Popen([sys.executable, "-c", RUNNER, str(work), str(times), str(timeout)],
                             env=faultkit.child_env(), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        if ending == "interrupt":
            until(lambda: stall.accepted, "the fetch reaching the server", WAIT)
            assert stall.accepted == 1
            os.killpg(child.pid, signal.SIGINT)  # the runner's group: git runs in its own
            assert child.stdout.readline() == "interrupted\n"
        else:
            for _ in range(times):
                assert child.stdout.readline() == \
                    "(-1, '', 'git fetch origin main --tags timed out after 1s')\n"
        assert stall.accepted == times
        # A killed process takes a moment to finish dying, and its connection to close.
        def left():
            return running_in_session(child.pid, but={child.pid})

        until(lambda: left() == {}, lambda: f"nothing left in the session: {left()}", timeout=10)
        until(lambda: stall.open() == 0, lambda: f"no connection left open: {stall.open()}",
              timeout=10)
    finally:
        for pid in running_in_session(child.pid, but={child.pid}):
            os.kill(pid, signal.SIGKILL)
        child.communicate("", timeout=WAIT)


@pytest.mark.slow
def test_whatever_git_started_ends_with_a_timed_out_git(fake_git, tmp_path):
    """A helper started by git (a stand-in here) is in git's process group and ends with it."""
    pidfile = tmp_path / "helper.pid"
    fake_git(f"sleep 30 & echo $! > {pidfile}; wait")
    assert shipwarden.run_git(["fetch"], str(tmp_path), 1)[0] == -1
    helper = int(pidfile.read_text())
    # A killed process takes a moment to finish dying.
    until(lambda: (stat_of(helper) or ("", "Z"))[1] == "Z", "the helper gone", timeout=10)


# ---- the real loop, driven cycle by cycle ----

@pytest.mark.slow
def test_loop_keeps_polling_through_a_misbehaving_git(repos, fake_git, monkeypatch):
    # fetch hangs (cut to 1 s), the listing prints bytes that are not text.
    fake_git(r"""
        case "$1" in
          fetch) exec sleep 60;;
          ls-remote) printf '\377\tref\n'; exit 0;;
        esac
    """)
    run = Run(monkeypatch, repos.work, 3, clamp=1)
    assert run.checks == 4 and run.messages[-1] == "Watcher cancelled, exiting"
    for k in (1, 2, 3):
        fetch, listing, verdict = run.cycle(k)
        assert fetch == "git fetch failed: git fetch origin main --tags timed out after 1s"
        assert listing.startswith("git ls-remote also failed: 'utf-8' codec can't decode")
        assert verdict == "Could not determine remote HEAD, will retry next cycle"


def files_of(repo):
    return {str(p.relative_to(repo)): p.read_bytes() for p in repo.rglob("*")
            if p.is_file() and ".git" not in p.relative_to(repo).parts}


def tracked_content(repo, rev="HEAD"):
    names = git(repo, "ls-tree", "-r", "--name-only", rev).split()
    return {n: subprocess.run(["git", "show", f"{rev}:{n}"], cwd=repo, capture_output=True,
                              check=True).stdout for n in names}


def test_force_push_deploys_the_rewritten_branch(repos, monkeypatch):
    def rewrite():  # a new history that shares no commit with the old one
        git(repos.dev, "checkout", "-q", "--orphan", "rewritten")
        git(repos.dev, "rm", "-q", "--cached", "README.md")
        (repos.dev / "README.md").unlink()
        (repos.dev / "NOTES.md").write_text("history rewritten\n")
        git(repos.dev, "add", "NOTES.md")
        git(repos.dev, "commit", "-qm", "rewritten")
        git(repos.dev, "push", "-qf", "origin", "rewritten:main")

    run = Run(monkeypatch, repos.work, 2, {1: rewrite})
    remote_head = repos.head(repos.remote, "main")
    assert repos.head() == remote_head != repos.first
    assert files_of(repos.work) == {"NOTES.md": b"history rewritten\n",
                                    "app/main.py": b"print('v1')\n"}
    assert run.cycle(1)[1:] == [
        "Changed files (2): ['NOTES.md', 'README.md']",
        "Only non-code files changed (['NOTES.md', 'README.md']), no restart needed",
    ]
    assert run.cycle(2) == [f"No new commits (HEAD={remote_head[:8]})"]
    assert run.restarts == []


def test_moved_tag_fails_every_fetch_but_the_branch_still_deploys(repos, monkeypatch):
    git(repos.dev, "tag", "v1")
    git(repos.dev, "push", "-q", "origin", "v1")
    git(repos.work, "fetch", "-q", "origin", "main", "--tags")  # the watcher has seen v1

    def move_tag():
        repos.push({"README.md": "v2\n"}, "docs")
        git(repos.dev, "tag", "-f", "v1")
        git(repos.dev, "push", "-qf", "origin", "v1")

    run = Run(monkeypatch, repos.work, 3, {1: move_tag})
    new = repos.head(repos.dev)
    assert repos.head() == new
    for k in (1, 2, 3):
        fetch_line = run.cycle(k)[0]
        assert fetch_line.startswith("git fetch failed: ")
        assert "would clobber existing tag" in fetch_line
    # The failed fetch still moved origin/main, and the listing gives the head.
    assert run.cycle(1)[1:] == [
        f"New commits detected: {repos.first[:8]} -> {new[:8]}",
        "Changed files (1): ['README.md']",
        "Only non-code files changed (['README.md']), no restart needed",
    ]
    assert run.cycle(2)[1:] == run.cycle(3)[1:] == [f"No new commits (HEAD={new[:8]})"]
    # The working copy keeps the old tag for good: git will not clobber it on its own.
    assert git(repos.work, "rev-parse", "v1^{commit}").strip() == repos.first


def test_update_the_fetch_did_not_bring_is_not_reported_and_arrives_later(repos, fake_git,
                                                                           monkeypatch, tmp_path):
    """fetch fails while the listing answers: the listing's head is new, but the reset can
    only go to the remote-tracking branch the fetch left behind. Nothing is reported as
    updated until a fetch brings the commit; then it is applied, with its restart."""
    down = tmp_path / "fetch-down"
    fake_git(f"""
        if [ "$1" = fetch ] && [ -e {down} ]; then
            echo 'fatal: the remote end hung up unexpectedly' >&2; exit 128
        fi
    """)

    def push_code():
        down.touch()
        repos.push({"app/main.py": "print('v2')\n"}, "code")

    run = Run(monkeypatch, repos.work, 3, {1: push_code, 3: down.unlink})
    new = repos.head(repos.dev)
    for k in (1, 2):
        assert run.cycle(k) == [
            "git fetch failed: fatal: the remote end hung up unexpectedly",
            f"New commits detected: {repos.first[:8]} -> {new[:8]}",
            "Changed files (0): []",
            f"Reset left HEAD at {repos.first[:8]}, not {new[:8]}: the fetch did not bring "
            "that commit, will retry next cycle",
        ]
    assert run.cycle(3) == [
        f"New commits detected: {repos.first[:8]} -> {new[:8]}",
        "Changed files (1): ['app/main.py']",
        "Code changes require restart. Restart-triggering files: ['app/main.py']",
    ]
    assert run.restarts == ["1 code file(s) changed"]
    assert repos.head() == new and (repos.work / "app" / "main.py").read_text() == "print('v2')\n"


def test_empty_commit_is_an_update_that_needs_no_restart(repos, monkeypatch):
    def push_empty():
        git(repos.dev, "commit", "-q", "--allow-empty", "-m", "empty")
        git(repos.dev, "push", "-q", "origin", "main")

    run = Run(monkeypatch, repos.work, 2, {1: push_empty})
    new = repos.head(repos.dev)
    assert run.cycle(1) == [f"New commits detected: {repos.first[:8]} -> {new[:8]}",
                            "Changed files (0): []",
                            "Only non-code files changed ([]), no restart needed"]
    assert run.cycle(2) == [f"No new commits (HEAD={new[:8]})"] and repos.head() == new


def test_deleted_branch_and_vanished_remote_leave_the_working_copy_alone(repos, monkeypatch):
    gone = repos.remote.with_name("remote.gone")

    def delete_branch():
        git(repos.remote, "update-ref", "-d", "refs/heads/main")

    def remove_remote():
        git(repos.remote, "update-ref", "refs/heads/main", repos.first)
        repos.remote.rename(gone)

    def restore():
        gone.rename(repos.remote)
        repos.push({"README.md": "back\n"}, "docs")

    before = files_of(repos.work)
    run = Run(monkeypatch, repos.work, 3, {1: delete_branch, 2: remove_remote, 3: restore})
    deleted, vanished, restored = run.cycle(1), run.cycle(2), run.cycle(3)
    assert deleted[0].startswith("git fetch failed: fatal: couldn't find remote ref main")
    assert deleted[1:] == ["Could not determine remote HEAD, will retry next cycle"]
    assert vanished[0].startswith("git fetch failed: ")
    assert vanished[1].startswith("git ls-remote also failed: ")
    assert vanished[2:] == ["Could not determine remote HEAD, will retry next cycle"]
    assert restored[-1] == "Only non-code files changed (['README.md']), no restart needed"
    assert files_of(repos.work) == dict(before, **{"README.md": b"back\n"})


def test_dirty_working_copy_ends_as_the_new_head_plus_the_kept_files(repos, monkeypatch):
    work = repos.work
    (work / "README.md").write_text("edited locally\n")  # changed upstream as well
    (work / "app" / "main.py").write_text("print('hotfix')\n")  # not changed upstream
    (work / "staged.py").write_text("staged\n")
    git(work, "add", "staged.py")
    kept = {
        "Dockerfile": b"FROM scratch\n",
        "docker/Dockerfile": b"FROM scratch\n",
        "server.log": b"log\n",
        "logs/deep/app.log": b"log\n",
        "mixed/kept.log": b"log\n",
        # git's clean without -x keeps ignored files, and without -ff nested repositories.
        "cache.ignored": b"ignored\n",
    }
    removed = {"scratch.tmp": b"x", "mixed/gone.txt": b"x", "untracked/dir/file.py": b"x",
               "README.md.orig": b"x", "Dockerfile.dev": b"x", "log.d/notalog": b"x"}
    for path, data in {**kept, **removed}.items():
        (work / path).parent.mkdir(parents=True, exist_ok=True)
        (work / path).write_bytes(data)
    (work / ".git" / "info" / "exclude").write_text("*.ignored\n")
    (work / "vendor" / "nested").mkdir(parents=True)
    git(work / "vendor" / "nested", "init", "-q")

    Run(monkeypatch, work, 1, {1: lambda: repos.push({"README.md": "v2\n", "docs/a.md": "a\n"})})
    new = repos.head(repos.dev)
    assert repos.head() == new
    assert git(work, "status", "--porcelain", "--untracked-files=no") == ""
    expected = dict(tracked_content(work, new), **kept)
    assert files_of(work) == expected
    assert (work / "vendor" / "nested" / ".git").is_dir()
    assert not (work / "untracked").exists() and not (work / "log.d").exists()


def test_stale_index_lock_fails_every_reset_until_it_is_removed(repos, monkeypatch):
    """A git killed in the middle of a reset leaves .git/index.lock behind; every later
    reset then fails and the loop retries each cycle without ever getting further."""
    lock = repos.work / ".git" / "index.lock"

    def push_and_lock():
        repos.push({"README.md": "v2\n"}, "docs")
        lock.write_bytes(b"")

    run = Run(monkeypatch, repos.work, 3, {1: push_and_lock, 3: lock.unlink})
    new = repos.head(repos.dev)
    for k in (1, 2):
        lines = run.cycle(k)
        assert lines[0] == f"New commits detected: {repos.first[:8]} -> {new[:8]}"
        assert lines[2].startswith(f"git reset --hard failed: fatal: Unable to create '{lock}'")
        assert lines[2].endswith(", will retry next cycle")
    assert run.cycle(3)[-1] == "Only non-code files changed (['README.md']), no restart needed"
    assert repos.head() == new

