"""Test set-up: the built modules first on sys.path, then the stand-in host package."""

import os
import pathlib
import signal
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / os.environ.get("QUOLVAT_BUILD", "build")
sys.path[:0] = [str(BUILD / "python"), str(ROOT / "host"), str(BUILD / "testing")]

# Under `make check` the sanitizer runtime is preloaded into every child too. Third-party
# programs that the tests drive (git's https helper, the browser) stall or abort with it, and
# what those tests check is not code of ours that the sanitizers instrument.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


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
