"""Hostile profile names and hostile file contents, each batch run in a child interpreter
(hostile_child.py) so that a crash of the module is a failed test, not a dead test run.

Names never escape the root and fail with the same exception, and the same text, as the
plain Python route of the record's construction; files that are deeply nested, non-UTF-8,
NaN-laden, of the wrong JSON type or not files at all give the warning or error record and
neutral settings or an empty list."""

import json
import pathlib
import subprocess
import sys

import pytest
from faultkit import child_env
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

CHILD = pathlib.Path(__file__).with_name("hostile_child.py")
pytestmark = pytest.mark.no_refleak


def run_batch(request, timeout=60):
    done = subprocess.run([sys.executable, str(CHILD)], input=json.dumps(request),
                          env=child_env(), capture_output=True, text=True, timeout=timeout)
    last = done.stderr.strip().splitlines()[-1:] or ["(no case started)"]
    assert done.returncode == 0, f"child ended with {done.returncode} at {last[0]}\n{done.stderr}"
    return json.loads(done.stdout)


PIECES = st.sampled_from(
    ["\0", "\ud800", "\udcff", "\udc80", "/", "\\", ".", "..", " ", "~", "\n", "\t", "\u00e9",
     "\u540d", "a", "-", ":", "%2e", "\u202e", "\ufeff", "\U0001f600", "$HOME", "*"])
NAMES = st.one_of(
    st.lists(st.one_of(PIECES, st.text(max_size=4)), max_size=12).map("".join),
    st.sampled_from([".", "..", "", " ", "...", "./", "a/..", "\0", "\ud800", "con", "-"]),
    st.integers(240, 270).map(lambda n: "n" * n),  # about the 255-byte limit of one component
    st.integers(127, 130).map(lambda n: "\u00e9" * n),  # the same limit in two-byte letters
    st.integers(4000, 4200).map(lambda n: "x" * n),  # beyond PATH_MAX
    st.text(),
)


@settings(max_examples=12, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(names=st.lists(NAMES, min_size=1, max_size=25))
def test_hostile_names_stay_inside_the_root(tmp_path_factory, names):
    sandbox = tmp_path_factory.mktemp("names")
    assert run_batch({"sandbox": str(sandbox), "names": names}) == []


def test_named_hostile_names(tmp_path):
    names = [".", "..", "", "a/b", "a\\b", "a..b", "a\0b", "\ud800", "x" * 300, "\u00e9" * 128,
             "." * 3, " .", ". ", "~", "a:b", "\n"]
    assert run_batch({"sandbox": str(tmp_path), "names": names}) == []


DEEP = "[" * 100_000 + "]" * 100_000
FILES = [
    DEEP,
    '{"display_name": ' + DEEP + ', "cookies": ' + DEEP + "}",
    '{"display_name": NaN, "login_url": Infinity, "cookies": NaN}',
    '{"login_url": 1' + "0" * 5000 + ', "cookies": [1' + "0" * 5000 + "]}",
    '{"detect_url": 1e999999, "cookies": 1e999999}',
    '{"display_name": "\xff\xfe", "cookies": ["\xc3"]}',  # bytes that are not UTF-8
    "\xef\xbb\xbf{}",  # a UTF-8 byte order mark
    "[1, 2]", '"text"', "42", "null", "true", "",
    '{"display_name": ["x"], "login_url": {"a": 1}, "cookies": {"a": 1, "b": 2}}',
    '{"cookies": "abc", "display_name": null}',
    '{"cookies": [null, 1, "x", []]}',
    '{"display_name": "a", "display_name": "b"}',
    '{"display_name": "\\ud800", "cookies": ["\\udcff"]}',
    '{"display_name": "x"' + " " * 100_000 + "}",
    "<directory>",
]


def test_hostile_files_give_records_and_neutral_results(tmp_path):
    assert run_batch({"sandbox": str(tmp_path), "files": FILES}, timeout=120) == []
