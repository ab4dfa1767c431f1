"""`make demo`: runs each scene of the demo on built-in defaults, one after the other."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCENES = ["demo_modules.py", "demo_sitenest.py", "demo_browser.py", "demo_watcher.py"]
# Where to read on, printed after the scenes: (path in this repository, what it holds).
READ_ON = [
    ("README.md", "the two modules, installing them, the make targets, performance"),
    ("docs/settings.md", "every setting: its default, its meaning, the section on it"),
    ("docs/running-the-watcher.md", "the watcher in a container, or from this checkout"),
    ("docs/watcher-status.md", "the status file, shipwarden-status and check-now"),
    ("docs/watcher-http.md", "the HTTP probes, the metrics and the push webhook"),
    ("docs/fleet.md", "many replicas: swarm mode and Kubernetes"),
    ("deploy/", "the image, the compose file and the entry script to copy"),
]


def main() -> int:
    env = dict(os.environ)
    build = ROOT / os.environ.get("QUOLVAT_BUILD", "build")
    env["PYTHONPATH"] = os.pathsep.join([str(build / "python"), str(ROOT / "host")])
    failed = 0
    for scene in SCENES:
        path = ROOT / "scripts" / scene
        if not path.exists():
            continue
        print(f"\n=== {scene[5:-3]} ===", flush=True)
        if subprocess.run([sys.executable, str(path)], env=env).returncode != 0:
            print(f"scene {scene} failed", flush=True)
            failed += 1
    print("\n=== where to read on ===")
    width = max(len(path) for path, _ in READ_ON)
    for path, what in READ_ON:
        print(f"  {path:<{width}}  {what}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
