"""pytest plugin for debug interpreters: runs each test several times and fails the session
when every counted run of a test leaves more references or memory blocks than it found.
Load it with `-p refleak_plugin` on an interpreter that has sys.gettotalrefcount. Under
pytest-xdist each worker counts its own tests and hands its findings to the controller."""

import gc
import sys

import pytest
from _pytest.fixtures import FixtureDef
from _pytest.runner import CallInfo, runtestprotocol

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


def _reset_exceptions(value, depth=0):
    # An exception instance given as a test parameter is raised again on every repeat, and
    # each raise chains a new traceback onto the old one: growth of the test, not a leak.
    if isinstance(value, BaseException):
        value.__traceback__ = value.__context__ = value.__cause__ = None
    elif depth < 4 and isinstance(value, (list, tuple, set)):
        for v in value:
            _reset_exceptions(v, depth + 1)
    elif depth < 4 and isinstance(value, dict):
        for v in value.values():
            _reset_exceptions(v, depth + 1)


def _run(item, log=False):
    """One run of the test: its set-up, call and teardown. Only the test's own fixtures are
    torn down: what its module or session set up is the world every run of it shares, built
    once before anything is counted, as an ordinary run builds it once for a module's tests.
    (Building a module's fixture again for each of a test's six runs took more than a quarter
    of the stage's processor time, and counted set-up of the tests' own, not the modules'.)"""
    callspec = getattr(item, "callspec", None)
    if callspec is not None:
        _reset_exceptions(list(callspec.params.values()))
    reports = runtestprotocol(item, nextitem=item.parent, log=log)
    _forget_finished_dependents(item)
    return reports


def _forget_finished_dependents(item):
    """At each set-up, pytest gives every fixture a test's fixture depends on a finalizer that
    ends the dependent first (tmp_path's on the session's tmp_path_factory, say); a fixture of
    a wider scope keeps those of every dependent that has long finished until it ends itself.
    Across the runs of one test that is growth of pytest's, not of the test: drop them."""
    for fixturedefs in item._fixtureinfo.name2fixturedefs.values():
        for fixturedef in fixturedefs:
            if fixturedef.scope != "function" and fixturedef.cached_result is not None:
                fixturedef._finalizers[:] = [
                    fin for fin in fixturedef._finalizers if not _ends_a_finished_fixture(fin)]


def _ends_a_finished_fixture(fin):
    owner = getattr(getattr(fin, "func", None), "__self__", None)
    return (isinstance(owner, FixtureDef) and owner.scope == "function"
            and owner.cached_result is None)


def _finish(item, nextitem):
    """The rest of the teardown, as an ordinary run does it after this test: whatever the next
    test does not share. A failure there is reported as this test's teardown error."""
    call = CallInfo.from_call(lambda: item.session._setupstate.teardown_exact(nextitem),
                              "teardown")
    if call.excinfo is not None:
        report = item.ihook.pytest_runtest_makereport(item=item, call=call)
        item.ihook.pytest_runtest_logreport(report=report)
    return True


def pytest_runtest_protocol(item, nextitem):
    if not hasattr(sys, "gettotalrefcount") or item.get_closest_marker("no_refleak"):
        return None
    # The reported run comes first, so a test whose parameters do not survive a repeat (an
    # iterator, say) is still judged on its own; the repeats then only count.
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    reports = _run(item, log=True)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    if any(r.failed or r.skipped for r in reports):
        return _finish(item, nextitem)
    for _ in range(WARMUPS):
        if any(r.failed or r.skipped for r in _run(item)):
            return _finish(item, nextitem)  # not repeatable: nothing to count
    deltas = []
    for _ in range(RUNS):
        before = _counts()
        if any(r.failed or r.skipped for r in _run(item)):
            return _finish(item, nextitem)
        after = _counts()
        refs, blocks = after[0] - before[0], after[1] - before[1]
        if refs <= NOISE and blocks <= NOISE:
            # A leak is growth in every counted run: one clean run settles the verdict, and
            # the runs left would cost the stage a third of its time for nothing.
            return _finish(item, nextitem)
        deltas.append((refs, blocks))
    if all(refs > NOISE for refs, _ in deltas) or all(blocks > NOISE for _, blocks in deltas):
        leaks.append((item.nodeid, deltas))
    return _finish(item, nextitem)


def pytest_sessionfinish(session, exitstatus):
    workeroutput = getattr(session.config, "workeroutput", None)
    if workeroutput is not None:  # an xdist worker: the controller reports and fails the run
        workeroutput["refleak_leaks"] = leaks
    if leaks:
        session.exitstatus = 1


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    leaks.extend(tuple(found) for found in getattr(node, "workeroutput", {}).get("refleak_leaks", ()))


def pytest_terminal_summary(terminalreporter):
    if not hasattr(sys, "gettotalrefcount"):
        terminalreporter.write_line("refleak check: not a debug interpreter, nothing counted")
        return
    for nodeid, deltas in leaks:
        terminalreporter.write_line(f"LEAK {nodeid}: (refs, blocks) per run {deltas}")
    if not leaks:
        terminalreporter.write_line("refleak check: no test leaked in every counted run")
