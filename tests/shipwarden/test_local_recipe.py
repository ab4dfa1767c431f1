"""The recipe of docs/running-the-watcher.md for running the watcher from this repository's
checkout, without a container, run as the guide shows it: the block's own commands in a shell
of their own session (as an interactive shell runs a job), with only the clone's address, its
place, the interval and this run's interpreter and build put in. It clones, follows the
remote, applies a docs push without a restart, ends the job with its restart signal after a
code push, and stops on Ctrl-C."""

import os
import pathlib
import re
import signal
import sys

import pytest

import shipwarden
from entry_support import WAIT, Child, watcher_env
from gitfixtures import Repos, git, isolate_git
from kit import ROOT

pytestmark = [pytest.mark.slow, pytest.mark.no_refleak]

GUIDE = ROOT / "docs" / "running-the-watcher.md"


def recipe():
    section = GUIDE.read_text().split("### From this repository's checkout", 1)[1]
    return re.search(r"```sh\n(.*?)```", section, flags=re.S).group(1)


def runnable(remote, clone):
    """The recipe with this run's remote, clone, interval, interpreter and build put in; each
    placeholder must be in it as the guide shows it."""
    text = recipe()
    for shown, here in {"https://code.example/team/app.git": str(remote),
                        "/tmp/watched": str(clone),
                        "QUOLVAT_AUTO_DEPLOY_INTERVAL=10": "QUOLVAT_AUTO_DEPLOY_INTERVAL=1",
                        "SHIPWARDEN_PYTHON=.venv/bin/python": f"SHIPWARDEN_PYTHON={sys.executable}",
                        "PYTHONPATH=build/python":
                            f"PYTHONPATH={pathlib.Path(shipwarden.__file__).parent}"}.items():
        assert shown in text, f"the recipe no longer shows {shown!r}"
        text = text.replace(shown, here)
    return text


@pytest.fixture
def world(monkeypatch, tmp_path):
    isolate_git(monkeypatch, tmp_path)
    return Repos(tmp_path, {"app.py": "print('v1')\n", "README.md": "v1\n"}, work=None)


def start(world, clone):
    env = watcher_env(clone)
    # Only what the recipe itself sets: nothing of the test's watcher settings.
    for name in ("PYTHONPATH", "QUOLVAT_AUTO_DEPLOY_REPO", "QUOLVAT_AUTO_DEPLOY_INTERVAL"):
        env.pop(name)
    return Child(["sh", "-c", runnable(world.remote, clone)], env, cwd=ROOT)


def test_the_recipe_follows_the_remote_until_its_restart(world, tmp_path):
    clone = tmp_path / "watched"
    with start(world, clone) as job:
        job.wait_for(f"Auto-deploy watcher started: repo={clone}, branch=main, interval=1s")
        job.wait_for("No new commits")
        docs = world.push({"README.md": "v2\n"}, "docs")
        job.wait_for("no restart needed")
        assert git(clone, "rev-parse", "HEAD").strip() == docs
        code = world.push({"app.py": "print('v2')\n"}, "code")
        job.wait_for("Triggering container restart")
        assert job.proc.wait(timeout=WAIT) == -signal.SIGTERM
        assert git(clone, "rev-parse", "HEAD").strip() == code


def test_ctrl_c_stops_the_recipe(world, tmp_path):
    clone = tmp_path / "watched"
    with start(world, clone) as job:
        job.wait_for("Current HEAD: ")
        # What a terminal sends its foreground job. The shell running the block ends on it
        # too (an interactive one would not); the watcher stops as it logs.
        os.killpg(job.proc.pid, signal.SIGINT)
        job.proc.wait(timeout=WAIT)
        lines = job.output()
    assert "Received SIGINT, watcher stopping" in lines[-2]
    assert lines[-1].endswith("Watcher cancelled, exiting")
