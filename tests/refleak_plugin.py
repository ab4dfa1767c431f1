"""pytest plugin for debug interpreters: runs each test several times and fails the session
when every counted run of a test leaves more references or memory blocks than it found.
Load it with `-p refleak_plugin` on an interpreter that has sys.gettotalrefcount."""

import gc
import sys

from _pytest.runner import runtestprotocol

WARMUPS = 2
RUNS = 3
# pytest's own fixtures (tmp_path, caplog...) keep a few objects per run; a leak in the code
# under test shows as more than this in every run. Per-call leaks are pinned down exactly by
# the loops in tests/test_refcounts.py.
NOISE = 20
leaks = []


def _counts():
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def pytest_runtest_protocol(item, nextitem):
    if not hasattr(sys, "gettotalrefcount") or item.get_closest_marker("no_refleak"):
        return None
    for _ in range(WARMUPS):
        reports = runtestprotocol(item, nextitem=None, log=False)
        if any(r.failed or r.skipped for r in reports):
            return None  # let the normal run report it
    deltas = []
    for _ in range(RUNS):
        before = _counts()
        runtestprotocol(item, nextitem=None, log=False)
        after = _counts()
        deltas.append((after[0] - before[0], after[1] - before[1]))
    if all(refs > NOISE for refs, _ in deltas) or all(blocks > NOISE for _, blocks in deltas):
        leaks.append((item.nodeid, deltas))
    return None  # the final, reported run


def pytest_sessionfinish(session, exitstatus):
    if leaks:
        session.exitstatus = 1


def pytest_terminal_summary(terminalreporter):
    if not hasattr(sys, "gettotalrefcount"):
        terminalreporter.write_line("refleak check: not a debug interpreter, nothing counted")
        return
    for nodeid, deltas in leaks:
        terminalreporter.write_line(f"LEAK {nodeid}: (refs, blocks) per run {deltas}")
    if not leaks:
        terminalreporter.write_line("refleak check: no test leaked in every counted run")
