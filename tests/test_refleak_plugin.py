"""The reference-leak check itself: a test that keeps what it makes fails the run and is named,
one that does not passes, whether the run is one process or split over xdist workers."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

pytestmark = [
    pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter"),
    pytest.mark.no_refleak,
]

TESTS = pathlib.Path(__file__).resolve().parent

SAMPLE = textwrap.dedent("""
    KEPT = []

    def test_keeps_what_it_makes():
        KEPT.extend(object() for _ in range(100))

    def test_keeps_nothing():
        [object() for _ in range(100)]
""")


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["one process", "xdist workers"])
def test_a_leaking_test_fails_the_run_and_is_named(tmp_path, workers):
    (tmp_path / "test_sample.py").write_text(SAMPLE)
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "refleak_plugin", "-p", "no:cacheprovider",
         *workers, "--rootdir", str(tmp_path), str(tmp_path / "test_sample.py")],
        cwd=tmp_path, env={"PYTHONPATH": str(TESTS), "PATH": "/usr/bin:/bin"},
        capture_output=True, text=True, timeout=120)
    leak_lines = [line for line in run.stdout.splitlines() if line.startswith("LEAK ")]
    assert run.returncode == 1, run.stdout + run.stderr
    assert len(leak_lines) == 1 and "test_sample.py::test_keeps_what_it_makes" in leak_lines[0]
    assert "2 passed" in run.stdout
