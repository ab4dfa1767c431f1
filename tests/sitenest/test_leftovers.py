"""Leftovers of writers: the temporary file that a writer of "cookies.json" or "config.json"
holds from creating it to renaming it over the file, and leaves behind when it is killed in
between. Hidden, counted in the profile's size and holding cookie values, they never make a
profile count as initialised.

Where the writer locked its file (a local file system), the file goes at the next save, clear
or measurement of the profile as soon as its writer is dead, and never while the writer lives,
whatever its age. A file whose writer cannot be judged by a lock (one of an older version that
never locked, one on a file system whose locks may not be shared) goes once it is 15 minutes
old, and a clear takes cookie values in it whatever its age."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import struct
import textwrap
import time

import pytest
from kit import BUILD
from record_support import leftovers

SECRET = b"cookie-secret"
MIB = 1048576
HOLD_WRITER = BUILD / "testing" / "hold_writer.so"

WRITER = textwrap.dedent(
    """
    import pathlib, sys
    import core.sitenest as s
    s._PRESET_PROFILES_CACHE = {}
    rec = s.Sitenest("example", pathlib.Path(sys.argv[1]))
    if sys.argv[2] == "cookies.json":
        rec.save_cookies([{"name": f"c{i}", "value": "cookie-secret-" + "\\u00e9" * 300}
                          for i in range(400)])
    else:
        rec.update_config(pad="config-pad" * 25000)
    """
)


class HeldWriter:
    """A real writer process of one of the two files, stopped (by hold_writer.so) in the fsync
    of its temporary file: the whole snapshot written, the file held, the rename to come; or,
    `at` "lock", with its new temporary file created and its lock not taken yet. With
    `refuse_lock`, its lock fails as on a file system that keeps none."""

    def __init__(self, root, target, at="fsync", refuse_lock=False):
        preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(HOLD_WRITER)]))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONDONTWRITEBYTECODE="1",
                   LD_PRELOAD=preload, HOLD_WRITER_AT=at,
                   HOLD_WRITER_REFUSE_LOCK="1" if refuse_lock else "0")
        self.profile = root / "example"
        before = set(os.listdir(self.profile)) if self.profile.exists() else set()
        self.child = subprocess.Popen([sys.executable, "-c", WRITER, str(root), target], env=env,
                                      stderr=subprocess.PIPE, text=True)
        _, status = os.waitpid(self.child.pid, os.WUNTRACED)
        if not os.WIFSTOPPED(status):
            self.child.returncode = status
            raise AssertionError("the writer ended before its fsync: " + self.child.stderr.read())
        [self.temp] = sorted(set(os.listdir(self.profile)) - before)
        self.data = (self.profile / self.temp).read_bytes()

    def kill(self):
        self.child.kill()
        self.child.wait()
        self.child.stderr.close()
        assert self.child.returncode == -signal.SIGKILL

    def release(self):
        """Lets it finish its save; returns what it logged."""
        os.kill(self.child.pid, signal.SIGCONT)
        _, err = self.child.communicate(timeout=60)
        assert self.child.returncode == 0, err
        return err


@pytest.fixture
def held(root):
    """held(target) -> a HeldWriter of "cookies.json" or "config.json" in the profile
    "example" under the root; killed at the end if still there."""
    writers = []

    def start(target, at="fsync"):
        writers.append(HeldWriter(root, target, at))
        return writers[-1]

    yield start
    for w in writers:
        if w.child.returncode is None:
            w.kill()


@pytest.fixture(scope="module")
def killed(tmp_path_factory):
    """{name: content} of what writers killed mid-write left: one temporary file of each of the
    two files (each from its own root, since a writer's save sweeps the dead one's)."""
    found = {}
    for target in ("cookies.json", "config.json"):
        writer = HeldWriter(tmp_path_factory.mktemp("killed"), target)
        writer.kill()
        found[writer.temp] = writer.data
    assert any(SECRET in data for data in found.values())
    return found


def unlocked(name):
    """The same name without the mark of a locked writer, as a writer that took no lock (an
    older version, or one where locks are not shared) names its file: the last digit changed."""
    return name[:-5] + ("1" if name[-5] == "0" else "0") + ".tmp"


def plant(directory, files, age):
    """Puts copies of the leftovers into `directory`, last written `age` seconds ago."""
    directory.mkdir(parents=True, exist_ok=True)
    then = time.time() - age
    for name, data in files.items():
        (directory / name).write_bytes(data)
        os.utime(directory / name, (then, then))


def files_holding(directory, needle):
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*")
                  if p.is_file() and needle in p.read_bytes())


def on_disk(directory):
    return sum(p.stat().st_size for p in directory.rglob("*") if p.is_file())


@pytest.fixture
def profile(sitenest, presets, root):
    """A profile with a cookie snapshot and settings, and a manager on its root."""
    rec = sitenest.Sitenest("example", root)
    rec.save_cookies([{"name": "kept", "value": "v"}])
    rec.update_config(display_name="Example")
    return rec, sitenest.SitenestManager(str(root))


OPERATIONS = {
    "save_cookies": lambda rec, manager: rec.save_cookies([{"name": "n", "value": "v"}]),
    "update_config": lambda rec, manager: rec.update_config(home_url="https://example.com/"),
    "clear_cookies": lambda rec, manager: rec.clear_cookies(),
    "get_size_mb": lambda rec, manager: rec.get_size_mb(),
    "list_profiles": lambda rec, manager: manager.list_profiles(),
    "get_total_size_mb": lambda rec, manager: manager.get_total_size_mb(),
    "delete_profile": lambda rec, manager: rec.delete_profile(),
}
STORE_FILES = ("cookies.json", "config.json")


@pytest.mark.parametrize("target", STORE_FILES)
@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_killed_writers_file_goes_at_the_next_operation(profile, held, operation, target):
    rec, manager = profile
    writer = held(target)
    writer.kill()
    assert leftovers(rec.profile_dir, *STORE_FILES) == [writer.temp]
    before = on_disk(rec.profile_dir)
    result = OPERATIONS[operation](rec, manager)
    if operation == "delete_profile":
        assert not rec.profile_dir.exists()
        return
    assert leftovers(rec.profile_dir, *STORE_FILES) == []
    assert files_holding(rec.profile_dir, SECRET) == []
    # A measurement counts what is left after the sweep, never the leftover.
    after = on_disk(rec.profile_dir)
    assert after < before
    if operation == "get_size_mb":
        assert result == after / MIB
    elif operation == "list_profiles":
        [entry] = result
        assert entry["size_mb"] == round(after / MIB, 2) and entry["initialized"] is True
    elif operation == "get_total_size_mb":
        assert result == on_disk(manager.base_dir) / MIB


@pytest.mark.parametrize("target", STORE_FILES)
@pytest.mark.parametrize("operation", [op for op in OPERATIONS if op != "delete_profile"])
def test_a_live_writers_file_stays_and_its_save_completes(profile, held, operation, target):
    rec, manager = profile
    writer = held(target)
    # Older than the age rule's 15 minutes: the held lock decides, not the age.
    then = time.time() - 16 * 60
    os.utime(rec.profile_dir / writer.temp, (then, then))
    OPERATIONS[operation](rec, manager)
    assert (rec.profile_dir / writer.temp).read_bytes() == writer.data
    logged = writer.release()
    assert "ERROR" not in logged
    # The save that was under way ends after the operation, as if it had started after it.
    assert leftovers(rec.profile_dir, *STORE_FILES) == []
    assert (rec.profile_dir / target).read_bytes() == writer.data


def read_lock(path):
    """An open file description holding a read lock on `path`, as a sweep takes it."""
    fd = os.open(path, os.O_RDONLY)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))
    return fd


@pytest.mark.parametrize("sweep", ["removed it", "holds it"])
def test_a_sweep_that_takes_a_new_file_before_its_writer_locks_it_costs_no_save(
        profile, held, sweep):
    rec, manager = profile
    writer = held("cookies.json", at="lock")
    path = rec.profile_dir / writer.temp
    if sweep == "removed it":
        # Unlocked for that instant, the file is taken for a dead writer's and removed; the
        # writer's rename then finds it gone, and it writes again under another name.
        rec.get_size_mb()
        assert not path.exists()
        logged = writer.release()
    else:
        # The writer's lock is refused; it leaves the file to the sweep and takes another.
        fd = read_lock(path)
        logged = writer.release()
        os.close(fd)
        rec.get_size_mb()
    assert "ERROR" not in logged and "Saved 400 cookies (example)" in logged
    assert leftovers(rec.profile_dir, *STORE_FILES) == []
    assert json.loads(rec.cookies_file.read_bytes())["count"] == 400


AGES = {"just written": 0, "14 minutes": 14 * 60, "16 minutes": 16 * 60}
KINDS = {"locked, writer dead": lambda name: name, "never locked": unlocked}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("age", AGES)
@pytest.mark.parametrize("operation", OPERATIONS)
def test_planted_leftovers_by_kind_and_age(profile, killed, operation, age, kind):
    rec, manager = profile
    files = {KINDS[kind](name): data for name, data in killed.items()}
    plant(rec.profile_dir, files, AGES[age])
    OPERATIONS[operation](rec, manager)
    left = leftovers(rec.profile_dir, *STORE_FILES) if rec.profile_dir.exists() else []
    # No lock is held on any of them. A file that a writer locked is therefore a dead
    # writer's; one that was never locked may still be a live writer's while it is younger
    # than any write can take, but a clear takes cookie values whatever their age.
    kept = [] if kind != "never locked" or AGES[age] >= 15 * 60 else sorted(files)
    if operation == "clear_cookies":
        kept = [n for n in kept if n.startswith(".config.")]
    if operation == "delete_profile":
        kept = []
    assert left == kept
    if operation in ("clear_cookies", "delete_profile") and rec.profile_dir.exists():
        assert files_holding(rec.profile_dir, SECRET) == []


@pytest.fixture
def fuse_root(tmp_path):
    """A root on a user-space file system (bindfs over a directory), unmounted afterwards."""
    if os.geteuid() != 0 or not shutil.which("bindfs"):
        pytest.skip("needs root and bindfs")
    backing, mount = tmp_path / "backing", tmp_path / "fuse"
    backing.mkdir()
    mount.mkdir()
    done = subprocess.run(["bindfs", str(backing), str(mount)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("cannot mount bindfs here: " + done.stderr.strip())
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=True)


@pytest.mark.parametrize("where", ["user-space file system", "lock refused"])
def test_a_writer_without_its_lock_leaves_a_file_judged_by_its_age(sitenest, presets, root,
                                                                   request, where):
    # A user-space or network file system may keep locks on one machine only, so its writers
    # take none; a file system that refuses the lock gets a file without one. Either way the
    # leftover is judged by its age, as a never locked one is.
    if where == "user-space file system":
        root = request.getfixturevalue("fuse_root")
    writer = HeldWriter(root, "cookies.json", refuse_lock=where == "lock refused")
    writer.kill()
    rec = sitenest.Sitenest("example", root)
    rec.save_cookies([{"name": "n", "value": "v"}])
    rec.get_size_mb()
    assert leftovers(rec.profile_dir, *STORE_FILES) == [writer.temp]
    then = time.time() - 16 * 60
    os.utime(rec.profile_dir / writer.temp, (then, then))
    rec.get_size_mb()
    assert leftovers(rec.profile_dir, *STORE_FILES) == []


def test_profile_holding_only_leftovers_is_not_initialized(sitenest, presets, root, killed):
    rec = sitenest.Sitenest("example", root)
    plant(rec.profile_dir, killed, 0)
    plant(rec.profile_dir, {unlocked(n): data for n, data in killed.items()}, 0)
    manager = sitenest.SitenestManager(str(root))
    assert rec.is_initialized() is False
    assert manager.list_profiles() == [] and manager.init_presets() == ["example"]
    (rec.profile_dir / "user_data").mkdir()
    assert rec.is_initialized() is True


def test_only_the_stores_own_names_are_removed(profile, killed):
    rec, manager = profile
    hex16 = "0123456789abcdef"
    names = [
        f"cookies.json.{hex16}.tmp",       # not hidden
        f".cookies.json.{hex16.upper()}.tmp",
        f".cookies.json.{hex16[:15]}.tmp",
        f".cookies.json.{hex16}.tmp~",
        f".Cookies.json.{hex16}.tmp",
        f".other.json.{hex16}.tmp",
        ".cookies.json.tmp",
    ]
    plant(rec.profile_dir, {n: SECRET for n in names}, 3600)
    # Not regular files, at names the store could have given, of either kind: a directory, a
    # link to the snapshot, and a fifo that the sweep must neither remove nor open.
    locked_config, locked_cookies = sorted(killed)
    (rec.profile_dir / f".config.json.{hex16}.tmp").mkdir()
    (rec.profile_dir / locked_config).mkdir()
    (rec.profile_dir / f".cookies.json.{hex16}.tmp").symlink_to("cookies.json")
    (rec.profile_dir / unlocked(locked_cookies)).symlink_to("cookies.json")
    os.mkfifo(rec.profile_dir / locked_cookies)
    rec.save_cookies([])
    rec.clear_cookies()
    rec.get_size_mb()
    assert leftovers(rec.profile_dir, "config.json") == sorted(
        names + [f".config.json.{hex16}.tmp", f".cookies.json.{hex16}.tmp", locked_config,
                 locked_cookies, unlocked(locked_cookies)])
