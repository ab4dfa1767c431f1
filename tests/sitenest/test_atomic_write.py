"""Whole-file replacement of "cookies.json" and "config.json": a failed write leaves the old
file as it was and nothing else behind, an open reader keeps the old text, and the atomic
route ends where a write in place would. The faults of the file system beneath (out of space,
out of inodes, read-only, killed writers, a reader beside a writer) are in
tests/faults/test_store_faults.py."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest
import write_cases
from record_support import leftovers


@pytest.fixture
def rec(sitenest, presets, root):
    return sitenest.Sitenest("example", root)


@pytest.mark.parametrize(
    "bad, error",
    [
        (object(), "Object of type object is not JSON serializable"),
        ("lone \ud800", "surrogates not allowed"),
        ({1j: 0}, "keys must be str, int, float, bool or None, not complex"),
    ],
)
def test_failed_serialisation_keeps_old_file(rec, logs, writer, bad, error):
    attr, write, prefix = writer
    write(rec, "old \u00e9")
    target = getattr(rec, attr)
    before = target.read_bytes()
    hint = rec._is_logged_in
    write(rec, bad)
    assert target.read_bytes() == before
    assert rec._is_logged_in is hint
    level, message = logs()[-1]
    assert level == "ERROR" and message.startswith(prefix) and message.endswith(error)
    assert leftovers(rec.profile_dir, target.name) == []


def test_directory_standing_at_target(rec, logs, writer):
    attr, write, prefix = writer
    target = getattr(rec, attr)
    target.mkdir(parents=True)
    (target / "keep").write_text("kept")
    write(rec, "value")
    assert (target / "keep").read_text() == "kept"
    assert logs()[-1] == ("ERROR", f"{prefix}[Errno 21] Is a directory: {str(target)!r}")
    assert leftovers(rec.profile_dir, target.name) == []


def test_replacing_an_open_file_leaves_the_reader_on_the_old_text(rec):
    rec.save_cookies([{"n": 1}])
    with open(rec.cookies_file, "rb") as old:
        rec.save_cookies([{"n": 2}])
        assert json.loads(old.read())["cookies"] == [{"n": 1}]
    assert rec.load_cookies() == [{"n": 2}]
    assert os.stat(rec.cookies_file).st_mode & 0o777 == 0o600


@pytest.mark.parametrize("case", sorted(write_cases.CASES))
def test_replacement_leaves_what_a_write_in_place_leaves(case):
    """Links, modes, owners, devices and directory rights: the atomic route ends where
    pathlib's write_text would, record for record and file for file. Run by an
    unprivileged process unless the case needs root, so that permission bits apply."""
    _, as_root, outcome = write_cases.CASES[case]
    if as_root and os.geteuid() != 0:
        pytest.skip("needs root")
    work = tempfile.mkdtemp(prefix="writecase-")
    try:
        as_user = {}
        if os.geteuid() == 0 and not as_root:
            os.chown(work, write_cases.NOBODY, write_cases.NOBODY)
            as_user = {"user": write_cases.NOBODY, "group": write_cases.NOBODY,
                       "extra_groups": []}
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONDONTWRITEBYTECODE="1")
        done = subprocess.run([sys.executable, write_cases.__file__, work, case], env=env,
                              capture_output=True, text=True, cwd="/", **as_user)
        assert done.returncode == 0, done.stderr
        records = json.loads(done.stdout)
        assert records["native"] == records["python"] == write_cases.expected_records(outcome)
        native, python = (write_cases.snapshot(os.path.join(work, r)) for r in ("native", "python"))
        assert native == python
    finally:
        shutil.rmtree(work)
