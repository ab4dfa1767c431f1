"""The frame's whole-file writer as a caller with a plain path uses it (the watcher's status
file): what it creates, what it names in its errors, names at the file system's limit."""

import os
import stat

import pytest

import _frametest as ft


@pytest.fixture
def umask_022():
    old = os.umask(0o022)
    yield
    os.umask(old)


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_new_file_gets_the_mode_asked_for(tmp_path, umask_022, as_bytes):
    target = tmp_path / "status.json"
    ft.atomic_write(os.fsencode(target) if as_bytes else str(target), b"{}", 0o640)
    assert target.read_bytes() == b"{}"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert os.listdir(tmp_path) == ["status.json"]


def test_name_at_the_length_limit(tmp_path):
    # The temporary file's name holds a shortened form of such a name.
    target = tmp_path / ("n" * 255)
    for data in (b"one", b"two"):
        ft.atomic_write(str(target), data, 0o600)
    assert target.read_bytes() == b"two" and os.listdir(tmp_path) == [target.name]


@pytest.mark.parametrize("path, data, error", [
    ("{tmp}/missing/status.json", b"x", FileNotFoundError),
    ("{tmp}", b"x", IsADirectoryError),
    ("{tmp}/a\0b", b"x", ValueError),
    ("{tmp}/status.json", "text", TypeError),
])
def test_errors(tmp_path, path, data, error):
    path = path.format(tmp=tmp_path)
    with pytest.raises(error) as info:
        ft.atomic_write(path, data, 0o600)
    if issubclass(error, OSError):
        assert info.value.filename == path
    assert os.listdir(tmp_path) == []
