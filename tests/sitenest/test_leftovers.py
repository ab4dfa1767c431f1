"""Leftovers of killed writers: the temporary files that a writer killed between creating and
renaming them leaves in the profile directory. The store removes its own once no live writer
can own them, at the next write, clear or measurement of the profile; a clear takes cookie
values in any of them; they never make a profile count as initialised."""

import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from record_support import leftovers, presets, root, sitenest  # noqa: F401

LEFTOVER = re.compile(r"\.(cookies|config)\.json\.[0-9a-f]{16}\.tmp")
SECRET = b"cookie-secret"

WRITER = textwrap.dedent(
    """
    import pathlib, sys
    import core.sitenest as s
    s._PRESET_PROFILES_CACHE = {}
    rec = s.Sitenest("example", pathlib.Path(sys.argv[1]))
    cookies = [{"name": f"c{i}", "value": "cookie-secret-" + "\\u00e9" * 300} for i in range(400)]
    pad = "config-pad" * 25000
    print("ready", flush=True)
    while True:
        rec.save_cookies(cookies)
        rec.update_config(pad=pad)
    """
)


@pytest.fixture(scope="module")
def killed(tmp_path_factory):
    """{name: content} of the leftovers that writer processes, killed with SIGKILL at random
    moments of a save loop of both files, left in their profile directory: at least two of
    each file's."""
    top = tmp_path_factory.mktemp("killed")
    prof = top / "example"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONDONTWRITEBYTECODE="1")
    rng = random.Random(16)

    def enough():
        names = os.listdir(prof) if prof.exists() else []
        kinds = [sum(1 for n in names if n.startswith(f".{k}.")) for k in ("cookies", "config")]
        # A kill right after the creation leaves an empty file: one must hold cookie values.
        return min(kinds) >= 2 and any(SECRET in (prof / n).read_bytes()
                                       for n in names if n.startswith(".cookies."))

    for _ in range(300):
        if enough():
            break
        child = subprocess.Popen([sys.executable, "-c", WRITER, str(top)], env=env,
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "ready\n"
            time.sleep(rng.uniform(0.005, 0.05))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        assert child.returncode == -signal.SIGKILL
    assert enough()
    found = {n: (prof / n).read_bytes() for n in leftovers(prof, "cookies.json", "config.json")}
    assert all(LEFTOVER.fullmatch(n) for n in found), found
    return found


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
AGES = {"just written": 0, "14 minutes": 14 * 60, "16 minutes": 16 * 60}


@pytest.mark.parametrize("age", AGES)
@pytest.mark.parametrize("operation", OPERATIONS)
def test_next_operation_removes_what_no_live_writer_can_own(profile, killed, operation, age):
    rec, manager = profile
    plant(rec.profile_dir, killed, AGES[age])
    OPERATIONS[operation](rec, manager)
    left = leftovers(rec.profile_dir, "cookies.json", "config.json") \
        if rec.profile_dir.exists() else []
    # A leftover younger than any write can take may still be a live writer's; a clear
    # takes cookie values whatever their age.
    kept = [] if AGES[age] >= 15 * 60 else sorted(killed)
    if operation == "clear_cookies":
        kept = [n for n in kept if n.startswith(".config.")]
    if operation == "delete_profile":
        kept = []
    assert left == kept
    if operation in ("clear_cookies", "delete_profile") and rec.profile_dir.exists():
        assert files_holding(rec.profile_dir, SECRET) == []


def test_size_is_measured_after_the_sweep(profile, killed):
    rec, manager = profile
    plant(rec.profile_dir, killed, 16 * 60)
    plant(rec.profile_dir / "user_data", {"Cookies": b"x" * 1000}, 0)
    on_disk = sum(p.stat().st_size for p in rec.profile_dir.rglob("*") if p.is_file())
    size = rec.get_size_mb()
    assert size == sum(p.stat().st_size for p in rec.profile_dir.rglob("*")
                       if p.is_file()) / 1048576
    assert size < on_disk / 1048576


def test_profile_holding_only_leftovers_is_not_initialized(sitenest, presets, root, killed):
    rec = sitenest.Sitenest("example", root)
    plant(rec.profile_dir, killed, 0)
    manager = sitenest.SitenestManager(str(root))
    assert rec.is_initialized() is False
    assert manager.list_profiles() == [] and manager.init_presets() == ["example"]
    (rec.profile_dir / "user_data").mkdir()
    assert rec.is_initialized() is True


def test_only_the_stores_own_names_are_removed(profile):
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
    (rec.profile_dir / f".config.json.{hex16}.tmp").mkdir()
    (rec.profile_dir / f".cookies.json.{hex16}.tmp").symlink_to("cookies.json")
    rec.save_cookies([])
    rec.clear_cookies()
    rec.get_size_mb()
    assert leftovers(rec.profile_dir, "config.json") == sorted(
        names + [f".config.json.{hex16}.tmp", f".cookies.json.{hex16}.tmp"])
