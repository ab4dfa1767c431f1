"""The listing's native route gives exactly what the records' own steps give: the same
listing (entries, order, keys, values), the same log records and exceptions, the same sizes,
and the same effects on the store, on one thread and on pools; including stores whose files
are links, pipes, directories, broken or large settings, leftovers, unreadable directories,
and a log handler that changes the store, rebinds pathlib or adds an audit hook mid-listing.

Each route runs in a child process of its own (listing_cases.py), as an unprivileged user:
this suite's size-walk tests install audit hooks, which send every listing in their process
down the Python route."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest
import listing_cases

NATIVE = [r for r in listing_cases.ROUTES if r.startswith("native")]


def as_nobody(work):
    """Arguments that run a child as an unprivileged user, who owns `work`."""
    if os.geteuid() != 0:
        return {}
    os.chown(work, 65534, 65534)
    return {"user": 65534, "group": 65534, "extra_groups": []}


def run(case, route):
    work = tempfile.mkdtemp(prefix="listcase-")
    try:
        done = subprocess.run([sys.executable, listing_cases.__file__, work, case, route],
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                              capture_output=True, text=True, cwd="/", **as_nobody(work))
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)
    finally:
        shutil.rmtree(work)


def listed(outcome):
    """name -> the entry as a dict, for a listing that did not raise."""
    return {dict(e)["name"]: dict(e) for e in outcome["listing"]}


# What each case shows besides the identity of the routes; a listing that raises is a pair
# of the exception's type and text.
def store(o):
    entries = listed(o)
    assert o["fifo broken"] == 0  # nobody opened the pipe but the record, at its turn
    assert entries["cfg_fifo"]["display_name"] == "From a pipe"
    assert (o["stale leftover kept"], o["fresh leftover kept"], o["unlisted leftover kept"]) == (
        False, True, True)
    assert not {"p_empty", "p_leftover_only", "stray.txt", ".hidden", "u_blind",
                "u_closed"} & set(entries)
    assert entries["link_inside"]["display_name"] == "Plain"
    assert entries["cfg_unreadable"]["display_name"] == "cfg_unreadable"  # the warning's
    assert entries["example"] == {
        "name": "example", "display_name": "Own name", "login_url": "https://e/login",
        "detect_url": "https://e/", "initialized": True,
        "size_mb": round(o["sizes"]["example"], 2), "has_cookies": True}
    assert [entries[n]["has_cookies"] for n in ("ck_dangling", "ck_dir", "ck_fifo", "ck_link")] \
        == [False, True, True, True]
    assert entries["cfg_values"]["display_name"] == "Last"
    assert entries["cfg_values"]["detect_url"] == ["d"]
    assert entries["cfg_crlf"]["login_url"] == "l" and entries["cfg_cr"]["display_name"] == "CR"
    warned = {m.split("(")[1].split(")")[0] for level, m in o["logs"] if level == "WARNING"}
    assert warned == {"cfg_bom", "cfg_broken", "cfg_crlf_broken", "cfg_dir", "cfg_empty",
                      "cfg_list", "cfg_not_utf8", "cfg_unreadable"}
    # The stale leftover went before the profile was measured.
    assert o["sizes"]["p_stale"] * 1048576 == 37_007 + 74_007 + 111_007 + 17


def refused(o):
    assert o["listing"] == ["ValueError", "Invalid profile name: c..d"]
    assert o["swept"] == ["a", "b"]  # not the profiles past the refusal


def escape(o):
    assert o["listing"][0] == "ValueError" and "causes path escape" in o["listing"][1]


def first_catalogue(o):
    assert ["DEBUG", "Loaded 1 preset profiles from Hostroll"] in o["logs"]
    assert listed(o)["bulk_02"]["detect_url"] == "https://two/"


def odd_catalogue(o):
    assert o["listing"][0] == "AttributeError"
    assert o["asked"][:2] == ["bulk_00", "bulk_01"]


def host(action):
    def check(o):
        warning = ["WARNING", "Failed to load profile config (b): Expecting property name "
                              "enclosed in double quotes: line 1 column 2 (char 1)"]
        assert warning in o["logs"]
        if action == "write into a later profile":
            assert listed(o)["d"]["size_mb"] == round(o["sizes"]["d"], 2)
            assert (o["sizes"]["d"] - o["sizes"]["c"]) * 1048576 == 9000
        if action == "a later profile becomes a link out of the root":
            assert o["listing"][0] == "ValueError" and "causes path escape" in o["listing"][1]
        if action == "a later profile becomes a link to another":
            assert listed(o)["d"]["display_name"] == "C"
        if action == "a later file becomes a profile":
            assert listed(o)["f_file"]["display_name"] == "Was a file"
        if action == "a later profile goes":
            assert "e" not in listed(o)
        if action == "an audit hook is added":
            # From the warning on, the records' events: the later profiles' settings read,
            # listed and walked.
            assert ["open", "c/config.json"] in o["events"]
            assert ["pathlib.Path.rglob", "e"] in o["events"]
        if action == "pathlib's stat is rebound":
            assert o["events"] == []
    return check


def unlistable_root(o):
    assert o["listing"] == ["PermissionError", "[Errno 13] Permission denied: '<work>/root'"]


def file_root(o):
    assert o["listing"] == ["NotADirectoryError", "[Errno 20] Not a directory: '<work>/a_file'"]


CHECKS = {"store": store, "refused": refused, "escape": escape,
          "first catalogue": first_catalogue, "odd catalogue": odd_catalogue,
          "unlistable root": unlistable_root, "root is a file": file_root}
CHECKS.update({c: host(c[len("host: "):]) for c in listing_cases.CASES if c.startswith("host: ")})


@pytest.mark.parametrize("case", sorted(listing_cases.CASES))
def test_the_native_listing_is_the_records_own(case):
    outcomes = {route: run(case, route) for route in listing_cases.ROUTES}
    ran = {route: outcomes[route].pop("pathlib") for route in outcomes}
    records, python = outcomes.pop("records"), outcomes.pop("python")
    for route in NATIVE:
        assert outcomes[route] == records, route
    # The audit events are the size walk's own on each route: pathlib's glob raises one for
    # each directory it lists, the native walk none; all the rest is one.
    assert {k: v for k, v in python.items() if k != "events"} == \
        {k: v for k, v in records.items() if k != "events"}
    CHECKS[case](records)
    # The native route listed the root itself: pathlib's iterdir never ran. Its sizes are
    # walked natively too, unless a rebound stat sent the rest to pathlib's rglob.
    assert "Path.iterdir" in ran["records"]
    for route in NATIVE:
        assert "Path.iterdir" not in ran[route], route
        assert ("Path.rglob" in ran[route]) == (case == "host: pathlib's stat is rebound"), route


@pytest.mark.slow
def test_a_store_that_changes_while_it_is_listed_gives_whole_figures():
    """Profiles, directories and files come and go while the native route lists the store
    fifteen times on a pool: each figure is the stable part plus whole files."""
    out = run("churn", "native 8")
    assert out["listings"] == 15
