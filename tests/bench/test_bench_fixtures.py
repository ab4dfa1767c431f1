"""The benchmark's profile trees: the same seed builds the same tree, the tree holds the
entries a size walk can get wrong, and every route the benchmark compares gives the same
byte total, which is the one worked out entry by entry."""

import os
import pathlib
import stat
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))

import fixtures  # noqa: E402
import routes  # noqa: E402


def build(work, seed):
    fixtures.build_outside(work / "outside")
    prof = work / "root" / "p"
    entries = fixtures.build_profile(prof, fixtures.SIZES["small"], seed, work / "outside")
    return prof, entries


@pytest.fixture
def small(tmp_path):
    return build(tmp_path, 7)


def test_same_seed_same_tree(tmp_path, small):
    prof, entries = small
    again, entries_again = build(tmp_path / "again", 7)
    other, _ = build(tmp_path / "other", 8)
    fp = fixtures.fingerprint(prof, tmp_path / "outside")
    assert fp == fixtures.fingerprint(again, tmp_path / "again" / "outside")
    assert fp != fixtures.fingerprint(other, tmp_path / "other" / "outside")
    assert entries == entries_again == len(fp) == len(list(prof.rglob("*")))


def test_tree_holds_the_hard_cases(tmp_path, small):
    prof, _ = small
    u = prof / "user_data"
    for name in ("SingletonLock", "SingletonCookie", "SingletonSocket"):
        assert (u / name).is_symlink() and not (u / name).exists()
    d = u / "Default"
    assert (d / "Extensions Shared").is_symlink() and (d / "Extensions Shared").is_dir()
    assert (d / "Cache alias").is_symlink() and (d / "Cache alias").is_dir()
    assert (d / "Shared Dictionary").resolve().parent == (tmp_path / "outside").resolve()
    assert (d / "Last Session").resolve().is_relative_to(prof.resolve())
    assert (d / ".tmp_profile_state").is_dir()
    assert any(p.name.startswith(".") and p.is_file() for p in u.iterdir())
    sizes = [p.lstat().st_size for p in prof.rglob("*") if p.is_file() and not p.is_symlink()]
    # Sparse: far fewer blocks on disk than the sizes claim.
    blocks = sum(p.lstat().st_blocks for p in prof.rglob("*") if not p.is_symlink())
    assert blocks * 512 < sum(sizes) / 10


def test_every_route_gives_the_worked_out_total(small):
    import core.sitenest

    prof, _ = small
    expected = 0
    for dirpath, dirnames, filenames in os.walk(prof):  # links to directories not descended
        for name in dirnames + filenames:
            try:
                st = os.stat(os.path.join(dirpath, name))
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode):
                expected += st.st_size
    rec = core.sitenest.Sitenest(prof.name, prof.parent)
    assert rec.get_size_mb() * 1048576 == expected
    assert routes.rglob_total(prof) == expected
    assert routes.scandir_total(prof) == expected
    with routes.PythonRoute():
        assert rec.get_size_mb() * 1048576 == expected
