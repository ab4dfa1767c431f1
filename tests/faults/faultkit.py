"""Helpers of the fault suite: child Pythons that see the built modules, tools it needs.
Importing it first also makes the fixture modules of the sitenest and shipwarden tests
importable, which the suite reuses."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
for _sibling in ("sitenest", "shipwarden"):
    if str(HERE.parent / _sibling) not in sys.path:
        sys.path.append(str(HERE.parent / _sibling))


def child_env(**extra):
    """The environment for a child interpreter that imports the built modules."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               PYTHONDONTWRITEBYTECODE="1")
    env.update(extra)
    return env


def run_child(code, *args, timeout=60, **kwargs):
    """Runs `code` in a fresh interpreter; a crash (signal) is a test failure."""
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=child_env(),
                          capture_output=True, text=True, timeout=timeout, **kwargs)
    assert done.returncode >= 0, f"child died by signal {-done.returncode}:\n{done.stderr}"
    return done


def need_tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"needs {name}")
    return path
