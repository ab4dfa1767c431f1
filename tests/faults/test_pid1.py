"""The watcher as process 1 of its own PID namespace, as in a container started without an
init process. The kernel does not apply SIGTERM's default action to process 1, so the
restart signal does not end it: trigger_restart returns, the loop ends, main returns and
the process exits with status 0, which ends the "container" all the same. (With an init
process as process 1, as the engine's `--init` option gives, the signal ends the watcher
directly.)"""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import faultkit  # noqa: F401  (first: the sibling fixture modules)
from entry_support import WAIT, Child, watcher_env
from gitfixtures import Repos, git, isolate_git
from kit import until

pytestmark = [pytest.mark.slow, pytest.mark.no_refleak]

START = """
import os, shipwarden
shipwarden.log(f"pid={os.getpid()} pgrp={os.getpgrp()}")
shipwarden.main()
shipwarden.log("main returned")
"""


def children_of(pid):
    found = []
    for task in pathlib.Path(f"/proc/{pid}/task").glob("*/children"):
        found += [int(c) for c in task.read_text().split()]
    return found


def test_watcher_as_process_1_ends_after_a_code_change(monkeypatch, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("a PID namespace needs root")
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("needs unshare")
    probe = subprocess.run([unshare, "--pid", "--fork", "--mount-proc", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("cannot make a PID namespace here: " + probe.stderr.strip())
    isolate_git(monkeypatch, tmp_path)
    repos = Repos(tmp_path, {"app.py": "print('v1')\n"}, work="app")
    app = repos.work
    argv = [unshare, "--pid", "--fork", "--mount-proc", sys.executable, "-c", START]
    with Child(argv, watcher_env(app)) as child:
        assert child.wait_for("pid=").endswith("pid=1 pgrp=0")  # its group lies outside
        (watcher,) = children_of(child.proc.pid)
        child.wait_for("No new commits")
        repos.push({"app.py": "print('v2')\n"}, "code change")
        child.wait_for("Triggering container restart: 1 code file(s) changed")
        child.wait_for("main returned")
        # The group's signal reaches unshare too (same group, outside the namespace); it
        # ignores it while it waits and passes on the watcher's own status.
        status = child.proc.wait(timeout=WAIT)
        until(lambda: not pathlib.Path(f"/proc/{watcher}").exists(), "the watcher gone", WAIT)
        assert status == 0
    lines = child.lines
    rest = "\n".join(lines[lines.index(next(x for x in lines if "Triggering" in x)):])
    assert "Checking for updates..." not in rest and "Watcher error" not in rest
    assert repos.head() == repos.head(repos.dev)
