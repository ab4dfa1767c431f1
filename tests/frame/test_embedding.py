"""Both modules in an application that embeds the interpreter and restarts it in one process:
start, import, use, finalize, and again. Whatever the modules keep beyond one interpreter's
life (the interned names among them) must be made anew for the next."""

import os
import pathlib
import re
import subprocess
import sys
import sysconfig

import pytest

from kit import BUILD, ROOT

HOST_SOURCE = pathlib.Path(__file__).parent / "embed" / "host.cpp"

pytestmark = pytest.mark.no_refleak  # it all happens in a child process

SCRIPT = r"""
import sys
sys.path[:0] = {paths!r}
import pathlib
import _frametest as ft
import core.sitenest as sn
import shipwarden as sw

assert sw.should_restart(["a.py", "b.md"]) == (True, ["a.py"], ["b.md"])
assert sw.run_git(["--version"], ".")[0] == 0
record = sn.Sitenest("site", pathlib.Path({root!r}))
record.save_cookies([{{"name": "n", "value": "v"}}])
assert record.load_cookies() == [{{"name": "n", "value": "v"}}]
assert ft.typed(s="s", o=None, l=[], d=None) == ("s", None, [], None, 60)

lines = []
sw.log = lines.append
sw.get_local_head = lambda repo: "a" * 40
loop = sw.watch_loop("/srv/app", "main", 0)
loop.send(None)  # start-up, then the first wait
loop.close()
assert lines == ["Auto-deploy watcher started: repo=/srv/app, branch=main, interval=0s",
                 "Current HEAD: aaaaaaaa"], lines
print("used both modules", flush=True)
"""


def python_includes():
    """The include directories the modules under test were built with."""
    cache = (BUILD / "CMakeCache.txt").read_text()
    return re.search(r"^PYTHON_INCLUDES:\w+=(.*)$", cache, re.M).group(1).split(";")


def libpython():
    """The shared library of the interpreter running the tests, as (directory, name)."""
    name = f"libpython{sysconfig.get_config_var('LDVERSION')}.so"
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    for d in (os.path.join(sys.base_prefix, "lib", multiarch), os.path.join(sys.base_prefix, "lib"),
              sysconfig.get_config_var("LIBDIR")):
        if d and os.path.exists(os.path.join(d, name)):
            return pathlib.Path(d), name
    pytest.skip(f"no {name} to embed")


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    libdir, name = libpython()
    exe = tmp_path_factory.mktemp("embed") / "host"
    cmd = ["g++", "-std=c++20", "-Wall", "-Wextra", "-Werror", "-o", str(exe), str(HOST_SOURCE),
           *(f"-I{d}" for d in python_includes()), f"-L{libdir}", f"-l{name[3:-3]}",
           f"-Wl,-rpath,{libdir}"]
    loader = libdir / "ld-linux-x86-64.so.2"
    if loader.exists():
        # An interpreter that brings its own C library (the private toolchain): the host runs
        # on it too (an RPATH, which unlike a RUNPATH also serves libpython's own needs), and
        # the linker may not check libpython against the build machine's older one.
        cmd += [f"-Wl,--dynamic-linker={loader}", "-Wl,--disable-new-dtags",
                "-Wl,--allow-shlib-undefined"]
    subprocess.run(cmd, check=True, capture_output=True, text=True)
    return exe


def test_modules_work_in_each_new_interpreter(host, tmp_path):
    paths = [str(BUILD / "python"), str(ROOT / "host"), str(BUILD / "testing")]
    script = SCRIPT.format(paths=paths, root=str(tmp_path))
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env |= {"PYTHONHOME": sys.base_prefix, "PYTHONDONTWRITEBYTECODE": "1"}
    if "PYTHONMALLOC" in os.environ:  # the sanitizer run's allocator setting
        env["PYTHONMALLOC"] = os.environ["PYTHONMALLOC"]
    result = subprocess.run([str(host), "3", script], env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == ["round 1", "used both modules", "round 2",
                                          "used both modules", "round 3", "used both modules"]
