"""Test set-up: the built modules first on sys.path, then the stand-in host package; the git
fixtures of every test (tests/gitfixtures.py: `git_env`, `repos`, `fake_git`), those of the
token tests' https set-up and of the real code hosts; in a CI run, a skip fails unless its
reason is one the run accepts."""

import pathlib
import shutil
import signal
import sys

import pytest

from gitfixtures import fake_git, git_env, repos  # noqa: F401 (fixtures)
from kit import ACCEPTED_SKIPS, BUILD, CI, ROOT

sys.path[:0] = [str(BUILD / "python"), str(ROOT / "host"), str(BUILD / "testing")]


def _stop_ignoring_signals():
    """A run started in the background of a script (`cmd &`) or under nohup inherits SIGINT or
    SIGHUP as ignored, and every child the tests start would inherit that too: the shell
    supervisor could not trap them and a watcher or walk sent one would not stop. The tests
    send these signals on purpose, so the run and its children take them as a terminal would."""
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if signal.getsignal(signal.SIGHUP) is signal.SIG_IGN:
        signal.signal(signal.SIGHUP, signal.SIG_DFL)


_stop_ignoring_signals()


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes seconds; left out of `make test-quick`")
    config.addinivalue_line("markers", "no_refleak: cannot be repeated by the reference-leak check")


@pytest.fixture(scope="session")
def code_host_certificate(tmp_path_factory):
    """(certificate, key) of the loopback code host (tests/loopback_git.py), for the
    code-hosting host's name and localhost."""
    from https_world import code_host_name
    from loopback_git import make_certificate

    if shutil.which("openssl") is None:
        pytest.skip("needs openssl")
    return make_certificate(tmp_path_factory.mktemp("tls"), code_host_name(), "localhost")


@pytest.fixture
def https_world(monkeypatch, tmp_path, code_host_certificate):
    """The token tests' https set-up (tests/https_world.py); its servers end with the test."""
    from https_world import World

    world = World(monkeypatch, tmp_path, code_host_certificate)
    yield world
    world.close()


@pytest.fixture(scope="session")
def real_host_certificate(tmp_path_factory):
    """(certificate, key) for the host names of the real code hosts (tests/git_servers.py)."""
    from git_servers import CODE, ELSEWHERE
    from loopback_git import make_certificate

    return make_certificate(tmp_path_factory.mktemp("real-tls"), CODE, ELSEWHERE)


@pytest.fixture
def git_servers(tmp_path, real_host_certificate):
    """A repository served by real nginx and sshd on loopback (tests/git_servers.py); the
    servers end with the test."""
    from git_servers import Servers, missing_tools

    missing = missing_tools()
    if missing:
        pytest.skip(f"needs {', '.join(missing)}")
    servers = Servers(tmp_path, real_host_certificate)
    yield servers
    servers.close()


CONTAINER_TESTS = pathlib.Path(__file__).resolve().parent / "container"


def pytest_ignore_collect(collection_path, config):
    """The container scenarios run only when asked for by path (`make container-test`): the
    ordinary runs over tests/ leave them out."""
    if collection_path != CONTAINER_TESTS:
        return None
    for arg in config.args:
        asked = pathlib.Path(config.invocation_params.dir, arg.split("::")[0]).resolve()
        if asked == CONTAINER_TESTS or CONTAINER_TESTS in asked.parents:
            return None
    return True


def _fail_a_skip_in_ci(report):
    """A CI run's set-up installs every tool the tests use and runs as root: a skip there
    (a tool or a permission missing) would let a run pass without testing, so it fails,
    unless its reason is one of ACCEPTED_SKIPS (tests/kit.py)."""
    if not (CI and report.skipped) or hasattr(report, "wasxfail"):
        return
    longrepr = report.longrepr
    reason = longrepr[2] if isinstance(longrepr, tuple) else str(longrepr)
    reason = reason.removeprefix("Skipped: ")
    if reason not in ACCEPTED_SKIPS:
        report.outcome = "failed"
        report.longrepr = (f"skipped in a CI run: {reason}\n(CI=true: the set-up installs "
                           "what the tests need; only the skips the README lists are accepted)")


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    _fail_a_skip_in_ci(report)
    return report


@pytest.hookimpl(wrapper=True)
def pytest_make_collect_report(collector):
    report = yield
    _fail_a_skip_in_ci(report)
    return report
