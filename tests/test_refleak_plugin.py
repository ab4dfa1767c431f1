"""The reference-leak check itself: a test that keeps what it makes, or whose fixture does,
fails the run and is named, one that does not passes, whether the run is one process or split
over xdist workers; a module's fixture is built once for all the runs of its tests."""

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
    import os

    import pytest

    KEPT = []


    @pytest.fixture(scope="module")
    def world(tmp_path_factory):
        with open(os.environ["SAMPLE_BUILDS"], "a") as builds:
            builds.write("built\\n")
        return tmp_path_factory.mktemp("world")


    @pytest.fixture
    def keeper():
        KEPT.extend(object() for _ in range(100))


    def test_keeps_what_it_makes(world):
        KEPT.extend(object() for _ in range(100))

    def test_keeps_nothing(world, tmp_path):
        with open(os.environ["SAMPLE_BUILDS"] + ".clean", "a") as runs:
            runs.write("ran\\n")
        [object() for _ in range(100)]

    def test_its_fixture_keeps_what_it_makes(keeper):
        pass
""")


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["one process", "xdist workers"])
def test_a_leaking_test_fails_the_run_and_is_named(tmp_path, workers):
    (tmp_path / "test_sample.py").write_text(SAMPLE)
    builds = tmp_path / "builds"
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "refleak_plugin", "-p", "no:cacheprovider",
         *workers, "--rootdir", str(tmp_path), str(tmp_path / "test_sample.py")],
        cwd=tmp_path, env={"PYTHONPATH": str(TESTS), "PATH": "/usr/bin:/bin",
                           "SAMPLE_BUILDS": str(builds)},
        capture_output=True, text=True, timeout=120)
    leak_lines = sorted(line for line in run.stdout.splitlines() if line.startswith("LEAK "))
    assert run.returncode == 1, run.stdout + run.stderr
    assert len(leak_lines) == 2, leak_lines
    assert "test_sample.py::test_its_fixture_keeps_what_it_makes" in leak_lines[0]
    assert "test_sample.py::test_keeps_what_it_makes" in leak_lines[1]
    assert "3 passed" in run.stdout
    # The module's fixture is the world of every run of its tests: built once per process
    # that runs them, not once per run (a leaking test runs six times).
    assert 1 <= len(builds.read_text().split()) <= (int(workers[1]) if workers else 1)
    # A clean test stops at its first clean counted run: the reported run, two warm-ups, one.
    assert len(pathlib.Path(f"{builds}.clean").read_text().split()) == 4
