"""Sitenest.release_stale_lock: a browser lock (Chromium's SingletonLock -> "<host>-<pid>")
is released only when it cannot belong to a live browser: this host's lock whose process is
gone, or another host's lock when the caller says the profile is this machine's alone. Shown
on planted links for every rule, and with a real Chromium: a live browser's lock is never
released, a killed browser's lock of another host is refused by a new browser until it is."""

import inspect
import os
import shutil
import signal
import subprocess

import pytest

from kit import SANITIZED, WAIT, until

HOST = os.uname().nodename
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


@pytest.fixture
def record(sitenest, root):
    rec = sitenest.Sitenest("shop", root)
    rec.user_data_dir.mkdir(parents=True)
    return rec


def links(directory):
    return {p.name: os.readlink(p) for p in sorted(directory.iterdir()) if p.is_symlink()}


def test_method_is_last_in_class_order(sitenest):
    cls = sitenest.Sitenest
    assert [k for k in cls.__dict__ if not k.startswith("__")][-1] == "release_stale_lock"
    method = cls.release_stale_lock
    assert str(inspect.signature(method)) == "(self, other_hosts: 'Optional[bool]' = None) -> 'bool'"
    assert method.__doc__.startswith("release_stale_lock(self, other_hosts: Optional[bool] = None)")


@pytest.mark.parametrize("target, other_hosts, released", [
    ("{host}-{dead}", None, True),             # this host, process gone
    ("{host}-{live}", None, False),            # this host, process alive (this test)
    ("{host}-{live}", True, False),            # ... whatever the caller says
    ("old-container-{dead}", None, False),     # another host: cannot be seen from here
    ("old-container-{dead}", False, False),
    ("old-container-{dead}", True, True),      # ... unless the profile is ours alone
    ("{host}", True, False),                   # not "<host>-<pid>": left alone
    ("{host}-", True, False),
    ("-{dead}", True, False),
    ("{host}-12x", True, False),
    ("{host}-99999999999", True, False),
], ids=["here-gone", "here-alive", "here-alive-other-hosts", "elsewhere", "elsewhere-false",
        "elsewhere-ours", "no-pid", "empty-pid", "no-host", "pid-not-digits", "pid-too-large"])
def test_release_rules(record, logs, target, other_hosts, released):
    target = target.format(host=HOST, dead=dead_pid(), live=os.getpid())
    ud = record.user_data_dir
    os.symlink(target, ud / "SingletonLock")
    os.symlink("123456789", ud / "SingletonCookie")
    os.symlink("/tmp/gone/SingletonSocket", ud / "SingletonSocket")
    args = () if other_hosts is None else (other_hosts,)
    assert record.release_stale_lock(*args) is released
    # Only the lock goes: a browser replaces the cookie and socket links itself.
    assert ("SingletonLock" not in links(ud)) is released
    assert {"SingletonCookie", "SingletonSocket"} <= set(links(ud))
    assert sorted(os.listdir(ud)) == sorted(links(ud))  # nothing moved aside is left
    expected = [("INFO", f"Released stale browser lock (shop): {target}")] if released else []
    assert logs() == expected


@pytest.mark.parametrize("make", [
    lambda ud: None,
    lambda ud: (ud / "SingletonLock").write_text("a file, not a link"),
    lambda ud: (ud / "SingletonLock").mkdir(),
], ids=["no-lock", "regular-file", "directory"])
def test_no_lock_link_is_no_lock(record, logs, make):
    make(record.user_data_dir)
    assert record.release_stale_lock(True) is False
    assert logs() == []


def test_failure_is_logged_and_gives_false(record, logs):
    record.user_data_dir = 5  # looked up at the moment of use
    assert record.release_stale_lock() is False
    assert logs() == [("ERROR", "Failed to release browser lock (shop): expected str, bytes "
                                "or os.PathLike object, not int")]


# --- a real browser ------------------------------------------------------------------------

def launch(user_data_dir):
    argv = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--remote-debugging-port=0", f"--user-data-dir={user_data_dir}", "about:blank"]
    if os.geteuid() == 0:
        argv.insert(1, "--no-sandbox")
    return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)


def wait_for_lock(ud, child):
    """Until the running browser `child` has its own lock on the profile."""
    def locked():
        assert child.poll() is None, f"the browser ended ({child.returncode}) without a lock"
        return os.path.islink(ud / "SingletonLock") and \
            os.readlink(ud / "SingletonLock") == f"{HOST}-{child.pid}"

    until(locked, lambda: f"the browser taking its lock (links now: {links(ud)})")


@pytest.mark.slow
@pytest.mark.skipif(CHROMIUM is None, reason="no chromium on PATH")
@pytest.mark.skipif(SANITIZED, reason="the browser under the preloaded sanitizer runtime")
def test_real_browser_lock(record):
    ud = record.user_data_dir
    browser = launch(ud)
    try:
        wait_for_lock(ud, browser)
        lock = os.readlink(ud / "SingletonLock")
        # Alive: kept, whatever the caller says.
        assert record.release_stale_lock(True) is False
        assert os.readlink(ud / "SingletonLock") == lock
    finally:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()
        browser.stderr.close()
    # Killed, and its lock rewritten as a container with another host name would have left it.
    os.unlink(ud / "SingletonLock")
    os.symlink(f"old-container-{browser.pid}", ud / "SingletonLock")
    second = launch(ud)
    try:
        assert second.wait(timeout=WAIT) == 21  # it refuses the profile and ends
        assert "another computer (old-container)" in second.stderr.read()
    finally:
        second.stderr.close()
    assert record.release_stale_lock() is False
    assert record.release_stale_lock(True) is True
    third = launch(ud)
    try:
        wait_for_lock(ud, third)  # it took the profile, and runs
        assert third.poll() is None
    finally:
        os.killpg(third.pid, signal.SIGKILL)
        third.wait()
        third.stderr.close()
