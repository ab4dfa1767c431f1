"""What any test module may import: where the checkout and the build under test are, whether
the sanitizer runtime is preloaded, whether this is a CI run and which skips it accepts, and
`until`, the one way a test waits for something to happen."""

import os
import pathlib
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / os.environ.get("QUOLVAT_BUILD", "build")

# Under `make check` the sanitizer runtime is preloaded into every child too. Third-party
# programs that the tests drive stall or abort with it: the https tests run git without it
# (tests/https_world.py), the browser tests skip (what they check is the browser's side).
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# In a CI run the set-up has installed every tool the tests use, so a test that would skip
# for a missing tool or permission fails instead (tests/conftest.py), except for these
# reasons: each names a test that one stage of CI cannot run by design. The README's "Skips
# a CI run accepts" lists them with the stage and the why (tests/test_docs.py keeps the two
# lists equal).
CI = os.environ.get("CI") == "true"
ACCEPTED_SKIPS = (
    "needs a debug interpreter",
    "root reads any file",
    "the browser under the preloaded sanitizer runtime",
)

WAIT = 30  # seconds: the default deadline of a wait; a slow machine only makes it take longer


def until(predicate, what, timeout=WAIT, every=0.05, ignoring=()):
    """The first true value of predicate(), asked every `every` seconds. When none came within
    `timeout` seconds the test fails with `what` (what was awaited; a callable is asked at that
    moment, for a message that shows the latest state) and the last value seen. An exception
    of a class in `ignoring` counts as a false value (a file not written yet, a server not
    listening yet); any other ends the wait."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            last = predicate()
        except ignoring as error:
            last = error
        else:
            if last:
                return last
        if time.monotonic() >= deadline:
            message = what() if callable(what) else what
            seen = "" if last is None or last is False else f" (last seen: {last!r})"
            raise AssertionError(f"not within {timeout:g} s: {message}{seen}")
        time.sleep(every)


def written(path, timeout=WAIT):
    """The text of the file at `path`, stripped, once it exists and holds something (a pid
    file, a marker a child writes when it has come so far)."""
    return until(lambda: path.exists() and path.read_text().strip(), f"{path} written", timeout,
                 every=0.02)
