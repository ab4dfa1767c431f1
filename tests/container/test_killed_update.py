"""SIGKILL of every process of the container (what the OOM killer or a lost node does) while
the watcher applies a large commit (30,000 files), with and without an init, in the image as
shipped: the kill leaves git's index lock and a working copy that is partly each commit. The
update journal says that update was cut short while resetting, so the next start finishes it
(removing the lock its reset left) before the application starts, which then runs the new
commit, whole, with no further restart (the figures go to the run's summary, they are not
asserted)."""

import pathlib
import subprocess
import time

from harness import WAIT, docker, many_files, with_and_without_init

STARTED = "app: started version="
LOCK = "/app/.git/index.lock"
# The application reports, before it starts, how its working copy differs from HEAD.
COMMAND = ["sh", "-c", "echo \"tree: $(git -C /app status --porcelain --untracked-files=all | "
           "wc -l) difference(s)\"; exec python3.14 -m app"]


def test_kill_during_a_large_update_with_and_without_an_init(made, record_property):
    with_and_without_init(lambda init: kill_during_update(made, init), record_property)


def left_by_the_kill(app, scratch):
    """The stopped container's working copy: (tracked files that differ from HEAD, files of
    the new commit's data/ already written)."""
    copy = pathlib.Path(scratch)
    copy.mkdir(parents=True)
    docker("cp", f"{app.name}:/app", str(copy), timeout=300)
    (copy / "app" / ".git" / "index.lock").unlink()  # a copy's status needs no lock of its own
    done = subprocess.run(["git", "-C", str(copy / "app"), "-c", "safe.directory=*", "status",
                           "--porcelain", "--untracked-files=no"], capture_output=True, text=True,
                          check=True, timeout=300)
    written = sum(1 for _ in (copy / "app" / "data").rglob("*.py"))
    return len(done.stdout.splitlines()), written


def kill_during_update(made, init):
    figures = {}
    remote = made.remote()
    old = remote.head()
    app = made.container(remote, init=init, command=COMMAND).start()
    app.wait_log("No new commits")
    new = remote.commit({**many_files(), "app/version.py": 'VERSION = "2"\n'}, "30,000 files")
    remote.push()
    app.wait_log(f"Check passed for {new[:8]}", timeout=120)
    # Kill everything while the reset holds the index lock and has written the first files of
    # the new commit (its changed app/version.py comes before them).
    app.exec("sh", "-c", f"while [ ! -f {LOCK} ] || [ ! -f /app/data/d000/f00.py ]; do "
             "sleep 0.01; done", timeout=WAIT)
    app.kill("KILL")
    app.wait_state(lambda s: not s["Running"])
    assert app.has_file(LOCK)
    differing, written = left_by_the_kill(app, made.scratch("killed-copy"))
    figures["tracked_files_differing_at_kill"] = differing
    figures["new_files_written_at_kill"] = written
    assert differing >= 1  # the tree is mixed: app/version.py is the new commit's already

    began = time.time()
    app.start()
    app.wait_log(f"Start-up repair: the update {old[:8]} -> {new[:8]} was cut short while "
                 "resetting: finishing it")
    repaired, _ = app.wait_log(f"Start-up repair: removed the lock(s) its reset left: {LOCK}")
    first, _ = app.wait_log("tree: ", count=2)
    started, _ = app.wait_log(STARTED + "2", timeout=120)
    figures.update(start_to_application_s=round(first - began, 2),
                   start_to_new_code_s=round(started - began, 2))
    app.wait_log("No new commits", count=2)
    lines = app.logs()
    # The application started once after the kill, on one whole commit (the new one), after
    # the repair; the watcher then had nothing left to do.
    trees = [line for line in lines if line.startswith("tree: ")]
    assert trees == ["tree: 0 difference(s)"] * len(trees), trees
    assert repaired < first
    assert sum(STARTED in line for line in lines) == 2, lines
    assert app.git("rev-parse", "HEAD").strip() == new
    assert app.git("status", "--porcelain", "--untracked-files=all") == ""
    assert not any("git reset --hard failed" in line for line in lines)
    return figures
