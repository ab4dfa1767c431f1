"""`make demo`'s scenes on their built-in defaults: the modules scene shows what each module
offers its host (and none of the standard modules it binds), the watcher scene runs the update
cycle and then the tour of the status command, the HTTP listener and check-now, and the demo
ends by naming where to read on, every path of which exists. (The profile store's and the
browser's scenes: tests/sitenest.)"""

import importlib.util
import inspect
import os
import re
import subprocess
import sys

import pytest

import core.sitenest as sitenest
import shipwarden
from kit import BUILD, ROOT

pytestmark = pytest.mark.no_refleak  # each runs a scene as a child process

SCRIPTS = ROOT / "scripts"


def scene(name, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD / "python"), str(ROOT / "host")]))
    env = {k: v for k, v in env.items() if not k.startswith("QUOLVAT_AUTO_DEPLOY_")}
    done = subprocess.run([sys.executable, str(SCRIPTS / name)], capture_output=True, text=True,
                          timeout=timeout, cwd=ROOT, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_the_modules_scene_shows_each_modules_own_interface():
    out = scene("demo_modules.py")
    interface = out.split("Preset catalogue")[0]
    # The name each line of the interface shows: a class, a function, a constant.
    words = set(re.findall(r"^  (?:class )?(\w+)", interface, flags=re.M))
    for module in (sitenest, shipwarden):
        bound = vars(module)
        # What the module binds for its own use: the standard modules, pathlib's and typing's
        # names, the host's logger function, and its private names.
        own_use = [k for k, v in bound.items() if not k.startswith("__") and (
            k.startswith("_") or inspect.ismodule(v) or k in ("Path", "Any", "Dict", "List",
                                                              "Optional", "get_logger"))]
        assert "os" in own_use and not words & set(own_use), words & set(own_use)
        public = [k for k, v in bound.items() if not k.startswith("_") and callable(v)
                  and getattr(v, "__module__", None) == module.__name__]
        assert public and set(public) <= words
    assert "  run_git(args: list[str], cwd: str, timeout: int = 60) -> tuple[int, str, str]" in out
    assert "  DEFAULT_INTERVAL = 180" in out
    assert "git rev-parse HEAD in an empty repository -> status 128: fatal: " in out


@pytest.mark.slow
def test_the_watcher_scene_tours_status_http_and_check_now():
    out = scene("demo_watcher.py")
    for line in ["Code changes require restart", "the watcher's process group ended by SIGTERM",
                 "status  | shipwarden watcher: healthy",
                 'GET /healthz -> 200 {"healthy": true', 'GET /readyz -> 200 {"healthy": true',
                 "Check requested, checking now", "Only non-code files changed (['CHANGES.md'])",
                 "metrics | shipwarden_updates_total 1", "Watcher cancelled, exiting",
                 "docs/running-the-watcher.md", "demo: watcher scene done"]:
        assert line in out, out
    # The HTTP listener is on loopback only, on a port the system chose.
    assert "HTTP listener on 127.0.0.1:" in out and "QUOLVAT_AUTO_DEPLOY_HTTP=127.0.0.1:0" in out


def test_the_demo_points_to_docs_that_exist():
    spec = importlib.util.spec_from_file_location("demo", SCRIPTS / "demo.py")
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    assert [path for path, _ in demo.READ_ON if not (ROOT / path).exists()] == []
    assert {"docs/settings.md", "docs/running-the-watcher.md"} <= {p for p, _ in demo.READ_ON}
