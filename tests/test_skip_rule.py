"""The skip rule of tests/conftest.py: in a CI run (CI=true) a test that skips for a missing
tool or permission fails, wherever the skip comes from (a mark, a fixture, the test's body, a
module skipped whole), while an accepted reason still skips and an expected failure stays one;
outside CI every skip is a skip. The run names each skip's reason."""

import re
import subprocess
import sys
import textwrap

import pytest

from kit import ACCEPTED_SKIPS, ROOT

SAMPLE = textwrap.dedent(f"""
    import pytest

    @pytest.fixture
    def tool():
        pytest.skip("needs a tool")

    @pytest.mark.skipif(True, reason="no such program here")
    def test_marked():
        pass

    def test_by_fixture(tool):
        pass

    def test_in_body():
        pytest.skip("cannot mount here")

    @pytest.mark.skipif(True, reason={ACCEPTED_SKIPS[0]!r})
    def test_accepted():
        pass

    @pytest.mark.xfail(reason="known", strict=True)
    def test_expected_failure():
        assert False

    def test_passes():
        pass
""")

MODULE_SKIP = 'import pytest\n\npytest.skip("no library", allow_module_level=True)\n'


def run(tmp_path, ci, workers=(), sample=SAMPLE):
    (tmp_path / "test_sample.py").write_text(sample)
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(ROOT / "tests")}
    if ci is not None:
        env["CI"] = ci
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-rs", "-p", "conftest", "-p", "no:cacheprovider",
         *workers, "--rootdir", str(tmp_path), str(tmp_path)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout + done.stderr


def counts(out):
    last = out.strip().splitlines()[-1]
    return {word: int(n) for n, word in re.findall(r"(\d+) (\w+)", last)}


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["one process", "xdist workers"])
def test_in_ci_a_skip_fails_unless_its_reason_is_accepted(tmp_path, workers):
    code, out = run(tmp_path, "true", workers)
    assert code == 1, out
    # The three skips fail (at set-up for the mark and the fixture); the accepted skip, the
    # expected failure and the passing test keep their outcomes.
    assert counts(out) == {"failed": 1, "passed": 1, "skipped": 1, "xfailed": 1, "errors": 2}, out
    for reason in ("needs a tool", "no such program here", "cannot mount here"):
        assert f"skipped in a CI run: {reason}" in out, out
    assert re.search(rf"^SKIPPED \[1\] \S+: {re.escape(ACCEPTED_SKIPS[0])}$", out, re.M), out


def test_in_ci_a_module_skipped_whole_is_a_collection_error(tmp_path):
    code, out = run(tmp_path, "true", sample=MODULE_SKIP)
    assert code == 2, out
    assert "ERROR collecting test_sample.py" in out and "skipped in a CI run: no library" in out


@pytest.mark.parametrize("ci", [None, "false", "1"])
def test_outside_ci_every_skip_is_a_skip_and_its_reason_is_printed(tmp_path, ci):
    code, out = run(tmp_path, ci)
    assert code == 0, out
    assert counts(out) == {"passed": 1, "skipped": 4, "xfailed": 1}, out
    for reason in ("needs a tool", "no such program here", "cannot mount here", ACCEPTED_SKIPS[0]):
        assert re.search(rf"^SKIPPED \[1\] \S+: {re.escape(reason)}$", out, re.M), out
    code, out = run(tmp_path, ci, sample=MODULE_SKIP)
    assert code == 5 and re.search(r"^SKIPPED \[1\] \S+: no library$", out, re.M), out  # 5: none ran
