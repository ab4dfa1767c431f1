"""The type stubs agree with the built modules, and a host script type-checks against them."""

import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import core.sitenest as sn
import shipwarden as sw
from kit import BUILD, ROOT

pytestmark = pytest.mark.slow


def mypy(tmp_path, *args):
    # Runs outside build/python so that no cache lands beside the deliverables.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD / "python"), str(ROOT / "host")]),
               MYPYPATH=str(BUILD / "python"), MYPY_CACHE_DIR=str(tmp_path / "cache"))
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)


def test_stubtest_finds_no_difference(tmp_path):
    allowlist = pathlib.Path(__file__).with_name("stubtest-allowlist.txt")
    r = mypy(tmp_path, "mypy.stubtest", "--allowlist", str(allowlist), "shipwarden", "core.sitenest")
    assert r.returncode == 0, r.stdout + r.stderr


def test_host_script_passes_strict_checking(tmp_path):
    script = pathlib.Path(__file__).with_name("host_script.py")
    r = mypy(tmp_path, "mypy", "--strict", "--no-incremental", str(script))
    assert r.returncode == 0, r.stdout + r.stderr


def public_callables():
    for module in (sn, sw):
        for name, value in vars(module).items():
            if name.startswith("_") or inspect.ismodule(value) or not callable(value):
                continue
            if getattr(value, "__module__", None) != module.__name__:
                continue
            yield f"{module.__name__}.{name}", value
            if inspect.isclass(value):
                for attr, member in vars(value).items():
                    if callable(member) and not attr.startswith("__") or attr == "__init__":
                        yield f"{module.__name__}.{name}.{attr}", member


@pytest.mark.parametrize("name, obj", list(public_callables()))
def test_every_public_callable_has_a_signature_and_docstring(name, obj):
    inspect.signature(obj)
    assert obj.__doc__, name
