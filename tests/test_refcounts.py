"""Per-call reference counts, on a debug interpreter: each native entry point is called a few
thousand times and the interpreter's total reference count must stay flat."""

import gc
import inspect
import pickle
import subprocess
import sys
import types

import pytest

import _frametest as ft
import core.sitenest as sn
import shipwarden as sw

pytestmark = [
    pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter"),
    pytest.mark.no_refleak,
]

CALLS = 2000
TOLERANCE = CALLS // 10  # caches and gc generations; a per-call leak shows as >= CALLS


def growth(fn, attempts=3):
    """The smallest growth over a few measured rounds. The counts are process-wide, so another
    thread (an xdist worker's I/O thread, say) can add to one round; a leak adds to every one."""
    for _ in range(100):
        fn()
    least = None
    for _ in range(attempts):
        gc.collect()
        refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
        for _ in range(CALLS):
            fn()
        gc.collect()
        found = (sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks)
        least = found if least is None else tuple(map(min, least, found))
        if max(least) < TOLERANCE:
            break
    return least


def swallow(fn):
    def run():
        try:
            fn()
        except BaseException:
            pass
    return run


class Sub(str):
    pass


class FakeSubprocess:
    DEVNULL = subprocess.DEVNULL
    PIPE = subprocess.PIPE
    TimeoutExpired = subprocess.TimeoutExpired

    def __init__(self, make_exc=None):
        self.make_exc = make_exc

    def Popen(self, *args, **kwargs):
        return FakeChild(self.make_exc)


class FakeChild:
    pid, stdout, stderr, returncode = None, None, None, 0

    def __init__(self, make_exc):
        self.make_exc = make_exc

    def communicate(self, timeout=None):
        if self.make_exc:
            raise self.make_exc()
        return "out", None

    def wait(self):
        return 0


class Yields:
    def __await__(self):
        yield 1


class Fails:
    def __await__(self):
        raise ValueError("v")
        yield


@types.coroutine
def generator_based():
    yield 2


def introspect():
    c = ft.gather_each([Yields(), generator_based()])
    c.cr_frame, c.cr_code, c.cr_origin
    c.send(None)
    inspect.getcoroutinelocals(c)
    c.send(None)
    c.close()


def keep_error():
    c = ft.hold_error(Fails(), Yields())
    c.send(None)  # the error is kept across this wait
    c.cr_frame
    c.close()


CASES = {
    "bind": lambda: ft.typed("s", None, [], None, 2.5),
    "bind keywords": lambda: ft.typed(s="s", o=None, l=[], d={}, i=3),
    "refuse subclass": swallow(lambda: ft.typed(Sub("x"), None, [], None)),
    "refuse count": swallow(lambda: ft.typed()),
    "method **kwargs": lambda: ft.Thing().method(a=1),
    "catch Exception": lambda: ft.guarded(lambda: 1 / 0),
    "list repr": lambda: ft.list_repr(["a", "b"], 1),
    "sha256 in pieces": lambda: ft.sha256_hex(b"x" * 100, 7),
    "hmac": lambda: ft.hmac_sha256_hex(b"k" * 70, b"message"),
    "constant-time comparison": lambda: ft.same_in_constant_time(b"abc", b"abd"),
    "json check": lambda: ft.scan_json(b'{"ref": "refs/heads/\\u00e9", "a": [1, {"b": null}]}', "ref"),
    "json check, bad": lambda: ft.scan_json(b'{"ref": ', "ref"),
    "coroutine introspection": introspect,
    "error kept across a wait": keep_error,
    "pickle by reference": lambda: pickle.loads(pickle.dumps(ft.typed)),
}


@pytest.mark.parametrize("name", CASES)
def test_frame_entry_points_are_flat(name):
    refs, blocks = growth(CASES[name])
    assert refs < TOLERANCE and blocks < TOLERANCE


@pytest.mark.parametrize("make_exc", [None, lambda: KeyError("k"),
                                      lambda: subprocess.TimeoutExpired("git", 1), KeyboardInterrupt])
def test_run_git_is_flat(monkeypatch, make_exc):
    monkeypatch.setattr(sw, "subprocess", FakeSubprocess(make_exc))
    monkeypatch.setattr(sw, "origin_credential", "token")
    refs, blocks = growth(swallow(lambda: sw.run_git(["fetch"], "/")))
    assert refs < TOLERANCE and blocks < TOLERANCE


def test_catalogue_load_is_flat(monkeypatch):
    host = types.ModuleType("core.hostroll")
    host.get_hostroll = lambda: types.SimpleNamespace(
        list_sites=lambda: [{"name": "a", "display_name": "A", "home_url": "h"}])
    monkeypatch.setitem(sys.modules, "core.hostroll", host)
    monkeypatch.setattr(sn, "logger", types.SimpleNamespace(debug=len, warning=len))

    def load():
        sn._PRESET_PROFILES_CACHE = None
        sn.get_preset_profiles()

    monkeypatch.setattr(sn, "_PRESET_PROFILES_CACHE", None)
    refs, blocks = growth(load)
    assert refs < TOLERANCE and blocks < TOLERANCE


def test_profile_records_are_flat(tmp_path, monkeypatch):
    monkeypatch.setattr(sn, "logger", types.SimpleNamespace(info=len, warning=len, error=len, debug=len))
    monkeypatch.setattr(sn, "_PRESET_PROFILES_CACHE", {"site": {"display_name": "Site"}})
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "config.json").write_text('{"login_url": "u"}')

    def record():
        s = sn.Sitenest("site", tmp_path)
        s.to_dict()
        s.load_cookies()
        try:
            sn.Sitenest("..", tmp_path)
        except ValueError:
            pass

    refs, blocks = growth(record)
    assert refs < TOLERANCE and blocks < TOLERANCE


def test_profile_writes_are_flat(tmp_path, monkeypatch):
    monkeypatch.setattr(sn, "logger", types.SimpleNamespace(info=len, warning=len, error=len, debug=len))
    monkeypatch.setattr(sn, "_PRESET_PROFILES_CACHE", {})
    s = sn.Sitenest("site", tmp_path)

    def write():
        s.save_cookies([{"name": "a", "value": "é"}])
        s.update_config(display_name="x")
        s.update_config(bad=object())  # the error path
        s.clear_cookies()

    refs, blocks = growth(write)
    assert refs < TOLERANCE and blocks < TOLERANCE


def test_coroutines_are_flat(monkeypatch):
    class Stop(Exception):
        pass

    lines = []
    monkeypatch.setattr(sw, "log", lines.append)
    monkeypatch.setattr(sw, "get_local_head", lambda repo: "a" * 40)

    def remote(repo, branch):
        raise Stop("once")

    monkeypatch.setattr(sw, "get_remote_head", remote)

    def drive():
        coro = sw.watch_loop("/r", "main", 0)
        coro.send(None)          # start-up, then the first sleep
        try:
            coro.send(None)      # the cycle fails, the back-off sleep begins
        except StopIteration:
            pass
        coro.close()
        sw.watch_loop("/r", "main", 0).close()  # never started
        lines.clear()

    refs, blocks = growth(drive)
    assert refs < TOLERANCE and blocks < TOLERANCE
