"""`shipwarden-watch` stops cleanly, with the real watcher, real git and real signals: during
the wait it stops at once; during an update of a large commit the reset (and its clean) finish
and no lock file is left; a git step that does not finish within the grace is ended with
SIGTERM. Each stop logs one line through the module's `log`."""

import os
import pathlib
import signal
import sys
import time

import pytest

from entry_support import WAIT, Child, git, git_world, isolate_git, push, watcher_env

pytestmark = [pytest.mark.slow, pytest.mark.no_refleak]

WRAPPER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "shipwarden-watch"
STOPPING = "Received SIGTERM, watcher stopping"


def start(work, **settings):
    env = watcher_env(work, SHIPWARDEN_PYTHON=sys.executable)
    env.update(settings)
    return Child(["sh", str(WRAPPER)], env)


@pytest.fixture
def world(monkeypatch, tmp_path):
    isolate_git(monkeypatch, tmp_path)
    return git_world(tmp_path, {"app.py": "print('v1')\n"})


def stop_lines(child):
    return [line for line in child.lines if "watcher stopping" in line]


def test_stop_while_waiting_is_immediate(world):
    _, _, work = world
    with start(work) as child:
        child.wait_for("No new commits")
        began = time.monotonic()
        child.proc.send_signal(signal.SIGTERM)
        assert child.proc.wait(timeout=WAIT) == 0
        took = time.monotonic() - began
        child.output()
    assert took < 1
    assert stop_lines(child) == [child.lines[-2]] and STOPPING in child.lines[-2]
    assert child.lines[-1].endswith("] [auto_deploy] Watcher cancelled, exiting")


def test_stop_during_a_large_update_lets_reset_and_clean_finish(world):
    dev, _, work = world
    old = git(work, "rev-parse", "HEAD").strip()
    for d in range(300):
        folder = dev / "data" / f"d{d:03}"
        folder.mkdir(parents=True)
        for f in range(100):
            (folder / f"f{f:02}.py").write_text(f"N = {d * 100 + f}\n")
    (work / "scratch.tmp").write_text("untracked\n")
    with start(work, QUOLVAT_AUTO_DEPLOY_INTERVAL="2") as child:
        child.wait_for("No new commits")
        new = push(dev, "app.py", "print('v2')\n", "30,000 files")
        child.wait_for("Changed files (30001)")
        child.proc.send_signal(signal.SIGTERM)
        assert child.proc.wait(timeout=WAIT) == 0
        child.output()
    assert not (work / ".git" / "index.lock").exists()
    # Wholly the new commit: every file of it, nothing changed, the untracked file cleaned.
    assert git(work, "rev-parse", "HEAD").strip() == new != old
    assert git(work, "status", "--porcelain", "--untracked-files=all") == ""
    assert len(list((work / "data").rglob("*.py"))) == 30000
    assert len(stop_lines(child)) == 1
    assert not [line for line in child.lines if "restart" in line.lower()]


def test_git_step_past_the_grace_is_ended_with_sigterm(world):
    _, _, work = world
    # A fetch that stalls: the local transport runs this command in place of upload-pack.
    git(work, "config", "remote.origin.uploadpack", "sleep 60; git-upload-pack")
    with start(work) as child:
        child.wait_for("Checking for updates...")
        time.sleep(0.3)
        began = time.monotonic()
        child.proc.send_signal(signal.SIGTERM)
        assert child.proc.wait(timeout=WAIT) == 0
        took = time.monotonic() - began
        child.output()
    assert 5.5 < took < 8
    assert [line.split("] [auto_deploy] ")[1] for line in stop_lines(child)] == [
        STOPPING + " (git fetch ended after 6s)"]
    # The module reported nothing about the fetch it did not get to finish.
    assert not [line for line in child.lines if "fetch failed" in line]
    assert not (work / ".git" / "index.lock").exists()
