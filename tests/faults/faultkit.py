"""Helpers of the fault suite: child Pythons that see the built modules, tools it needs, the
processes descended from one.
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


def process_group_of(pid):
    """Every process whose ancestry leads to `pid`, as {pid: (name, cmdline, environ)}."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
                parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
    found = {}
    for p in parents:
        q = p
        while q in parents and q not in (0, 1, pid):
            q = parents[q]
        if q == pid and p != pid:
            try:
                found[p] = (pathlib.Path(f"/proc/{p}/comm").read_text().strip(),
                            pathlib.Path(f"/proc/{p}/cmdline").read_bytes(),
                            pathlib.Path(f"/proc/{p}/environ").read_bytes())
            except OSError:
                continue
    return found
