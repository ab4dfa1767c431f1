"""Which route writes "cookies.json" and "config.json": the atomic stand-in only for path
objects whose write_text is pathlib's own; every other path object writes with its own
write_text, as the record asks of it."""

import io
import pathlib
import sys

import pytest
from record_support import dumped


# "open" audit events, recorded only while a test listens (hooks cannot be removed).
_opened = None


def _hook(event, args):
    if _opened is not None and event == "open":
        _opened.append(args)


sys.addaudithook(_hook)


@pytest.fixture
def opened():
    global _opened
    _opened = []
    yield _opened
    _opened = None


def _unwrap(value):
    return value._path if isinstance(value, Wrapped) else value


class Wrapped:
    """A path object of its own kind (a wrapper, a remote file system's path class): it joins
    with "/", resolves and has pathlib's methods, but it is no os.PathLike."""

    writes = []

    def __init__(self, path):
        self._path = pathlib.Path(path)

    def __truediv__(self, name):
        return Wrapped(self._path / name)

    def __eq__(self, other):
        return isinstance(other, Wrapped) and self._path == other._path

    __hash__ = None

    def __str__(self):
        return str(self._path)

    def write_text(self, data, encoding=None):
        Wrapped.writes.append(self._path.name)
        return self._path.write_text(data, encoding=encoding)

    def __getattr__(self, name):
        value = getattr(self._path, name)
        if not callable(value):
            return Wrapped(value) if isinstance(value, pathlib.PurePath) else value

        def call(*args, **kwargs):
            result = value(*map(_unwrap, args), **kwargs)
            return Wrapped(result) if isinstance(result, pathlib.PurePath) else result

        return call


class OwnWrite(pathlib.PosixPath):
    """Overrides write_text: its own code must run."""

    writes = []

    def write_text(self, data, encoding=None, errors=None, newline=None):
        OwnWrite.writes.append(self.name)
        return super().write_text(data, encoding=encoding, errors=errors, newline=newline)


class Inherits(pathlib.PosixPath):
    """A subclass that leaves write_text alone: pathlib's own write_text would run."""


class WithDict(pathlib.PosixPath):
    """No __slots__, so an instance can carry a write_text of its own."""

    __slots__ = ("__dict__",)


def instance_override(path):
    p = WithDict(path)
    calls = OwnWrite.writes

    def write_text(data, encoding=None):
        calls.append(p.name)
        return pathlib.Path.write_text(p, data, encoding=encoding)

    p.write_text = write_text
    return p


def write_counts():
    return len(Wrapped.writes) + len(OwnWrite.writes)


# name -> (what becomes of the record's file path, the route expected)
PATHS = {
    "plain Path": (lambda p: p, "atomic"),
    "subclass without override": (Inherits, "atomic"),
    "subclass overriding write_text": (OwnWrite, "own"),
    "instance attribute write_text": (instance_override, "own"),
    "no __fspath__": (Wrapped, "own"),
}


@pytest.mark.parametrize("kind", sorted(PATHS))
def test_route_follows_the_path_object(sitenest, presets, root, logs, writer, kind):
    make, route = PATHS[kind]
    attr, write, _ = writer
    rec = sitenest.Sitenest("example", root)
    write(rec, "old")
    target = getattr(rec, attr)
    inode = target.stat().st_ino
    setattr(rec, attr, make(target))
    before = write_counts()
    write(rec, "new \u00e9")
    assert [r for r in logs() if r[0] != "INFO"] == []
    assert b'"new \xc3\xa9"' in target.read_bytes()
    # The atomic route puts a new file in place; write_text rewrites the old one.
    replaced = target.stat().st_ino != inode
    assert (replaced, write_counts() - before) == ((True, 0) if route == "atomic" else (False, 1))


def test_record_rooted_in_a_path_without_fspath(sitenest, presets, root, logs):
    rec = sitenest.Sitenest("example", Wrapped(root))
    assert isinstance(rec.cookies_file, Wrapped)
    rec.save_cookies([{"n": "\u00e9"}])
    rec.update_config(display_name="Shop")
    assert [r for r in logs() if r[0] != "INFO"] == []
    assert (root / "example" / "config.json").read_bytes() == dumped({"display_name": "Shop"})
    fresh = sitenest.Sitenest("example", Wrapped(root))
    assert fresh.load_cookies() == [{"n": "\u00e9"}] and fresh.display_name == "Shop"


# What pathlib's write_text runs, rebound: the rebinding is the host's and must take effect.
REBINDINGS = {
    "Path.write_text": (pathlib.Path, "write_text"),
    "Path.open": (pathlib.Path, "open"),
    "io.open": (io, "open"),
    "io.text_encoding": (io, "text_encoding"),
}


@pytest.mark.parametrize("which", sorted(REBINDINGS))
def test_rebound_standard_function_takes_write_text(sitenest, presets, root, monkeypatch, which):
    owner, attr = REBINDINGS[which]
    rec = sitenest.Sitenest("example", root)
    rec.save_cookies([])
    inode = rec.cookies_file.stat().st_ino
    calls = []
    original = getattr(owner, attr)

    def counting(*args, **kwargs):
        calls.append(attr)
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, attr, counting)
    rec.save_cookies([{"n": 1}])
    monkeypatch.undo()
    assert calls and rec.cookies_file.stat().st_ino == inode
    assert rec.load_cookies() == [{"n": 1}]


def test_atomic_route_raises_write_texts_audit_event(sitenest, presets, root, opened):
    rec = sitenest.Sitenest("example", root)
    rec.ensure_dirs()
    target = str(rec.cookies_file)
    rec.save_cookies([])
    native = [args for args in opened if args[0] == target]
    opened.clear()
    rec.cookies_file.write_text("[]", encoding="utf-8")
    assert native == [args for args in opened if args[0] == target] and len(native) == 1
