"""The update journal (.git/shipwarden-update.json) for the tests: reading what the watcher and
the start-up steps wrote, and writing the record an earlier, killed watcher would have left,
so that a table can start from each phase."""

import json
import os
import pathlib
import subprocess
import time

from gitfixtures import git


def journal_path(work):
    return pathlib.Path(work, ".git", "shipwarden-update.json")


def read_journal(work):
    """The journal as a dict, or None when there is none."""
    path = journal_path(work)
    return json.loads(path.read_text()) if path.exists() else None


def open_update(work):
    """The open update record, or None."""
    journal = read_journal(work)
    return journal and journal["update"]


def ended_process():
    """A process that has ended (pid, start ticks, PID namespace), as a record names its dead
    writer."""
    child = subprocess.Popen(["true"])
    ticks = int(pathlib.Path(f"/proc/{child.pid}/stat").read_text().rpartition(")")[2].split()[19])
    child.wait()
    return {"pid": child.pid, "start_ticks": ticks, "pid_ns": os.readlink("/proc/self/ns/pid")}


def write_update(work, phase, frm, to, started=None, by="watcher", writer=None):
    """Leaves the record a watcher killed in `phase` leaves (its writer gone), keeping the
    application's record."""
    journal = read_journal(work) or {"version": 1, "update": None, "application": None}
    journal["update"] = {"from": frm, "to": to, "phase": phase, "by": by,
                         "started": time.time() if started is None else started,
                         "writer": writer or ended_process()}
    journal_path(work).write_text(json.dumps(journal, indent=2))


def submodule_elsewhere(world, root):
    """A submodule `lib` that `world`'s branch records at its first commit and its working copy
    has at its second, as an update that moved the pointer leaves it (a hard reset does not
    move submodules). Returns the recorded commit."""
    lib = pathlib.Path(root, "lib")
    git(root, "init", "-q", "-b", "main", lib)
    for version in ("1", "2"):
        (lib / "lib.py").write_text(f"V = {version}\n")
        git(lib, "add", "lib.py")
        git(lib, "commit", "-q", "-m", f"lib {version}")
    first = git(lib, "rev-parse", "HEAD~1").strip()
    allow = ("-c", "protocol.file.allow=always")
    git(world.dev, *allow, "submodule", "add", "-q", str(lib), "lib")
    git(world.dev / "lib", "checkout", "-q", first)
    git(world.dev, "add", "lib")
    git(world.dev, "commit", "-q", "-m", "lib at its first commit")
    git(world.dev, "push", "-q", "origin", "main")
    git(world.work, "pull", "-q", "origin", "main")
    git(world.work, *allow, "submodule", "update", "-q", "--init")
    git(world.work / "lib", "checkout", "-q", "main")
    return first
