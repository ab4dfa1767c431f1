"""The size walk: the native route gives exactly the figure of the Python route, and is
taken only for plain pathlib paths whose methods nobody has rebound."""

import functools
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest
import size_tree

# Audit events of the walks, recorded only while a test listens (hooks cannot be removed).
_events = None


def _hook(event, args):
    if _events is not None and event in ("os.scandir", "pathlib.Path.rglob"):
        _events.append(event)


sys.addaudithook(_hook)


@pytest.fixture
def events():
    global _events
    _events = []
    yield _events
    _events = None


@pytest.mark.slow
def test_tricky_tree_same_figure_on_both_routes():
    """Built and measured by an unprivileged process, so that unreadable directories are."""
    work = tempfile.mkdtemp(prefix="sizewalk-")
    try:
        as_user = {}
        if os.geteuid() == 0:
            os.chown(work, 65534, 65534)
            as_user = {"user": 65534, "group": 65534, "extra_groups": []}
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        done = subprocess.run([sys.executable, size_tree.__file__, work], env=env,
                              capture_output=True, text=True, cwd="/", **as_user)
        assert done.returncode == 0, done.stderr
        figures = json.loads(done.stdout)
    finally:
        shutil.rmtree(work)
    # 5714 bytes of plain files and links, 148 in the tree past PATH_MAX, a 3 GiB sparse file.
    expected = ((3 << 30) + 5862) / 1048576
    assert figures["native"] == figures["python"] == figures["reference"] == expected
    assert figures["native_scandirs"] == 0 < figures["python_scandirs"]


@pytest.fixture
def tree(sitenest, presets, root):
    rec = sitenest.Sitenest("example", root)
    (rec.profile_dir / "sub").mkdir(parents=True)
    (rec.profile_dir / "a").write_bytes(b"x" * 1000)
    (rec.profile_dir / "sub" / ".b").write_bytes(b"x" * 24)
    (rec.profile_dir / "link").symlink_to("a")
    return rec


EXPECTED = 2024 / 1048576


def test_plain_path_takes_native_route(tree, events):
    assert tree.get_size_mb() == EXPECTED
    assert events == ["pathlib.Path.rglob"]


def spy(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    return wrapper


REBINDINGS = {
    "Path.rglob": (pathlib.Path, "rglob"),
    "Path.glob": (pathlib.Path, "glob"),
    "Path.is_file": (pathlib.Path, "is_file"),
    "Path.stat": (pathlib.Path, "stat"),
    "PosixPath.stat": (pathlib.PosixPath, "stat"),
    "os.stat": (os, "stat"),
    "os.scandir": (os, "scandir"),
    "os.path.isfile": (os.path, "isfile"),
}


@pytest.mark.parametrize("which", sorted(REBINDINGS))
def test_rebound_method_takes_python_route(tree, events, monkeypatch, which):
    owner, attr = REBINDINGS[which]
    original = getattr(owner, attr)
    calls = []

    def counting(*args, **kwargs):
        calls.append(1)
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, attr, functools.wraps(original)(counting))
    assert tree.get_size_mb() == EXPECTED
    assert calls and "os.scandir" in events


def test_path_subclass_takes_python_route(tree, events):
    tree.profile_dir = size_tree.Subclassed(tree.profile_dir)
    assert tree.get_size_mb() == EXPECTED and "os.scandir" in events


def test_plain_replacement_takes_python_route(tree, events, monkeypatch):
    original = pathlib.Path.is_file
    monkeypatch.setattr(pathlib.PosixPath, "is_file", lambda self, **kw: original(self, **kw))
    assert tree.get_size_mb() == EXPECTED and "os.scandir" in events


@pytest.mark.parametrize(
    "path, outcome",
    [
        ("/tmp/a\0b", ValueError),
        ("/tmp/\ud800", UnicodeEncodeError),
        ("/tmp/" + "x" * 300, 0.0),
        ("/nonexistent/dir", 0.0),
    ],
)
def test_unencodable_or_impossible_roots_match_python_route(tree, monkeypatch, path, outcome):
    # Past the existence test, so that the walk itself meets the path.
    monkeypatch.setattr(pathlib.Path, "exists", lambda self, **kw: True)
    results = []
    for p in (pathlib.PosixPath(path), size_tree.Subclassed(path)):
        tree.profile_dir = p
        try:
            results.append(tree.get_size_mb())
        except Exception as e:  # the type is what must match
            results.append(type(e))
    assert results == [outcome, outcome]


def test_non_utf8_profile_name(sitenest, presets, root):
    name = os.fsdecode(b"caf\xe9")
    rec = sitenest.Sitenest(name, root)
    rec.ensure_dirs()
    (rec.profile_dir / os.fsdecode(b"\xff")).write_bytes(b"x" * 10)
    native = rec.get_size_mb()
    rec.profile_dir = size_tree.Subclassed(rec.profile_dir)
    assert native == rec.get_size_mb() == 10 / 1048576


def test_totals_beyond_64_bits(sitenest, presets, tmpfs):
    rec = sitenest.Sitenest("example", tmpfs())
    rec.ensure_dirs()
    for i in range(3):
        with open(rec.profile_dir / f"sparse{i}", "wb") as f:
            f.truncate(2**63 - 1)
    (rec.profile_dir / "one").write_bytes(b"x")
    native = rec.get_size_mb()
    rec.profile_dir = size_tree.Subclassed(rec.profile_dir)
    assert native == rec.get_size_mb() == (3 * (2**63 - 1) + 1) / 1048576


def test_manager_total_past_2_53_bytes_is_the_float_routes_own(sitenest, presets, tmpfs):
    """The manager adds sizes to 0.0 one by one: past 2**53 bytes each small file after the
    big one is lost to rounding, so the exact sum would be another figure."""
    fs = tmpfs()
    with open(fs / "big", "wb") as f:
        f.truncate(2**53)
    (fs / "sub").mkdir()
    for i in range(10):
        (fs / "sub" / f"s{i}").write_bytes(b"x")
    running = 0.0  # in rglob's order: the big file comes first
    for p in fs.rglob("*"):
        if p.is_file():
            running += p.stat().st_size
    assert running == 2**53 != float(2**53 + 10)
    manager = sitenest.SitenestManager(str(fs))
    native = manager.get_total_size_mb()
    manager.base_dir = size_tree.Subclassed(fs)
    assert native == manager.get_total_size_mb() == running / 1048576


class Failing(pathlib.PosixPath):
    """is_file() or stat() of the files named "bad" raises what the test sets."""

    method, error = None, None

    def is_file(self, **kw):
        if self.name == "bad" and self.method == "is_file":
            raise self.error
        return super().is_file(**kw)

    def stat(self, **kw):
        if self.name == "bad" and self.method == "stat":
            raise self.error
        return super().stat(**kw)


@pytest.mark.parametrize(
    "method, error, record, manager",
    [
        # An OSError of stat() skips the file on both; of is_file() only on the manager's.
        ("stat", PermissionError(13, "denied"), 10, 10),
        ("is_file", PermissionError(13, "denied"), PermissionError, 10),
        ("stat", RuntimeError("not an OS failure"), RuntimeError, RuntimeError),
        ("is_file", RuntimeError("not an OS failure"), RuntimeError, RuntimeError),
    ],
)
def test_python_route_failures_of_the_record_and_the_manager(sitenest, presets, root,
                                                             monkeypatch, method, error,
                                                             record, manager):
    rec = sitenest.Sitenest("example", root)
    rec.ensure_dirs()
    (rec.profile_dir / "ok").write_bytes(b"x" * 10)
    (rec.profile_dir / "bad").write_bytes(b"x" * 1000)
    monkeypatch.setattr(Failing, "method", method)
    monkeypatch.setattr(Failing, "error", error)
    rec.profile_dir = Failing(rec.profile_dir)
    m = sitenest.SitenestManager(str(root))
    m.base_dir = Failing(root)
    for measure, expected in ((rec.get_size_mb, record), (m.get_total_size_mb, manager)):
        if isinstance(expected, type):
            with pytest.raises(expected):
                measure()
        else:
            assert measure() == expected / 1048576
