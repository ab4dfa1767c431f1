"""The deployment's shell scripts (what a container runs, and the container tests' set-up)
parse as POSIX sh and pass shellcheck (when it is installed)."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPTS = [ROOT / "deploy" / "entrypoint.sh", ROOT / "scripts" / "shipwarden-watch",
           ROOT / "scripts" / "container-env.sh", ROOT / "scripts" / "shipwarden-rollback",
           ROOT / "scripts" / "shipwarden-status"]


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.name)
def test_parses_as_posix_sh(script):
    assert script.read_text().startswith("#!/bin/sh\n")
    done = subprocess.run(["sh", "-n", str(script)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.mark.skipif(shutil.which("shellcheck") is None, reason="shellcheck is not installed")
@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.name)
def test_shellcheck_is_clean(script):
    done = subprocess.run(["shellcheck", "--shell=sh", str(script)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout
