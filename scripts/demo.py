"""`make demo`: runs each scene of the demo on built-in defaults, one after the other."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCENES = ["demo_modules.py", "demo_sitenest.py", "demo_browser.py", "demo_watcher.py"]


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
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
