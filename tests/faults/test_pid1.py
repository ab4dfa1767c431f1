"""The watcher as process 1 of its own PID namespace, as in a container started without an
init process. The kernel does not apply SIGTERM's default action to process 1, so the
restart signal does not end it: trigger_restart returns, the loop ends, main returns and
the process exits with status 0, which ends the "container" all the same. (With an init
process as process 1, `docker run --init`, the signal ends the watcher directly.)"""

import os
import pathlib
import queue
import shutil
import subprocess
import sys
import threading
import time

import pytest

import faultkit  # noqa: F401  (first: the sibling fixture modules)
import shipwarden
from entry_support import git, init_repo, isolate_git
from test_end_to_end import push

pytestmark = [pytest.mark.slow, pytest.mark.no_refleak]
WAIT = 30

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
    remote = tmp_path / "remote.git"
    dev = init_repo(tmp_path / "dev")
    (dev / "app.py").write_text("print('v1')\n")
    git(dev, "add", "-A")
    git(dev, "commit", "-qm", "v1")
    git(tmp_path, "clone", "-q", "--bare", str(dev), str(remote))
    git(dev, "remote", "add", "origin", str(remote))
    app = tmp_path / "app"
    git(tmp_path, "clone", "-q", "-b", "main", str(remote), str(app))
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(shipwarden.__file__).parent),
               PYTHONUNBUFFERED="1", QUOLVAT_AUTO_DEPLOY_REPO=str(app),
               QUOLVAT_AUTO_DEPLOY_INTERVAL="1")
    # Its own session: the watcher's signal goes to this group only, never to ours.
    proc = subprocess.Popen([unshare, "--pid", "--fork", "--mount-proc", sys.executable, "-c",
                             START], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    lines, q = [], queue.Queue()
    threading.Thread(target=lambda: [q.put(x.rstrip("\n")) for x in proc.stdout] + [q.put(None)],
                     daemon=True).start()

    def wait_for(fragment):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                line = q.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            lines.append(line)
            if fragment in line:
                return line
        raise AssertionError(f"no line with {fragment!r}:\n" + "\n".join(lines))

    try:
        assert wait_for("pid=").endswith("pid=1 pgrp=0")  # its group lies outside
        (watcher,) = children_of(proc.pid)
        wait_for("No new commits")
        push(dev, "app.py", "print('v2')\n", "code change")
        wait_for("Triggering container restart: 1 code file(s) changed")
        wait_for("main returned")
        # The group's signal reaches unshare too (same group, outside the namespace); it
        # ignores it while it waits and passes on the watcher's own status.
        status = proc.wait(timeout=WAIT)
        deadline = time.monotonic() + WAIT
        while pathlib.Path(f"/proc/{watcher}").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not pathlib.Path(f"/proc/{watcher}").exists()
        assert status == 0
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, 9)  # the child's own group, never ours
            proc.wait(timeout=WAIT)
        proc.wait(timeout=WAIT)
        proc.stdout.close()
    rest = "\n".join(lines[lines.index(next(x for x in lines if "Triggering" in x)):])
    assert "Checking for updates..." not in rest and "Watcher error" not in rest
    assert git(app, "rev-parse", "HEAD").strip() == git(dev, "rev-parse", "HEAD").strip()
