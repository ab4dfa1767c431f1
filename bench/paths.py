"""Where the benchmark finds the built modules and the stand-in host package."""

import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / os.environ.get("QUOLVAT_BUILD", "build")
MODULE_DIR = BUILD / "python"
HOST_DIR = ROOT / "host"
BENCH_DIR = ROOT / "bench"


def setup():
    """Puts the built modules and host/ first on sys.path (idempotent)."""
    for p in (str(HOST_DIR), str(MODULE_DIR)):
        if p not in sys.path:
            sys.path.insert(0, p)


def child_env():
    """Environment for child interpreters: the same search path, nothing else changed."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(MODULE_DIR), str(HOST_DIR), str(BENCH_DIR)])
    return env
