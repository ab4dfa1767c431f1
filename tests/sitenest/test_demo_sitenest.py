"""The profile store demo runs end to end on its built-in defaults."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_demo_runs_and_prints_the_listing():
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "demo_sitenest.py")],
                          capture_output=True, text=True, timeout=60, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    assert "demo_shop" in done.stdout and "Total size:" in done.stdout
    # The listing leaves out the presets seeded empty, and says so.
    assert ("Profiles listed: 2 of 4 directories\n"
            "  list_profiles() reports a profile once its directory holds something;\n"
            "  example_net, example_org: seeded from the site list, still empty\n") in done.stdout
    assert "Saved 2 cookies, loaded back 2: session, lang (same as saved: True)" in done.stdout
