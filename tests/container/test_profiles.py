"""Browser profiles on a named volume (/data) outlive the container: identical after a
watcher restart and after `docker rm -f` plus a new container, and never corrupt after kills
and stops in the middle of a save loop."""

import fcntl
import hashlib
import json
import os
import pathlib
import random
import struct
import time

from harness import docker

STARTED = "app: started version="

SEED = """
import core.sitenest as s
m = s.SitenestManager("/data/sitenests")
p = m.create_profile("shop", display_name="Shop", login_url="https://shop.test/login")
p.ensure_dirs()
p.user_data_dir.mkdir()
(p.user_data_dir / "Local State").write_text('{"browser": {"last_redeem": "1"}}')
p.save_cookies([{"name": "sid", "value": "s3cr3t", "domain": "shop.test", "path": "/"}])
p.update_config(theme="dark")
"""

READ = """
import json, core.sitenest as s
m = s.SitenestManager("/data/sitenests")
print(json.dumps([m.list_profiles(), m.get_profile("shop").load_cookies()]))
"""


def volume_dir(name):
    return pathlib.Path(docker("volume", "inspect", "--format", "{{.Mountpoint}}", name)
                        .stdout.strip())


def snapshot(root):
    return {p.relative_to(root).as_posix(): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(root.rglob("*")) if p.is_file()}


def test_profiles_identical_after_a_watcher_restart_and_in_a_new_container(made):
    remote = made.remote()
    volume = made.volume()
    data = volume_dir(volume)
    first = made.container(remote, volumes=[f"{volume}:/data"]).start()
    first.wait_log("No new commits")
    first.exec("python3.14", "-c", SEED)
    before, seen = snapshot(data), first.exec("python3.14", "-c", READ).stdout
    assert len(before) == 3 and json.loads(seen)[1][0]["value"] == "s3cr3t"

    remote.push_version("2")
    first.wait_log(STARTED + "2")
    assert snapshot(data) == before
    assert first.exec("python3.14", "-c", READ).stdout == seen

    first.remove()
    second = made.container(remote, volumes=[f"{volume}:/data"]).start()
    second.wait_log(STARTED + "2")
    assert snapshot(data) == before
    assert second.exec("python3.14", "-c", READ).stdout == seen


def test_kills_and_stops_during_saves_leave_no_corrupt_snapshot(made, record_property):
    remote = made.remote()
    volume = made.volume()
    profile = volume_dir(volume) / "sitenests" / "shop"
    app = made.container(remote, volumes=[f"{volume}:/data"], restart=None,
                         command=["python3.14", "-m", "app", "save"]).start()
    rng = random.Random(14)
    corrupt, saves = [], []
    for round_ in range(25):
        app.wait_log("app: saved", count=round_ + 1)
        time.sleep(rng.uniform(0, 0.3))  # so that the signal lands at different points
        if round_ < 20:
            app.kill("KILL")
        else:
            app.stop()
        app.wait_state(lambda state: not state["Running"])
        for name in ("cookies.json", "config.json"):
            try:
                document = json.loads((profile / name).read_text(encoding="utf-8"))
            except (OSError, ValueError) as e:
                corrupt.append(f"round {round_}: {name}: {e}")
                continue
            if name == "cookies.json":
                assert len(document["cookies"]) == 400
                saves.append(int(document["cookies"][0]["value"]))
        app.start()
        app.wait_log(STARTED, count=round_ + 2)
    record_property("corrupt_snapshots_after_25_kills_and_stops", len(corrupt))
    assert corrupt == []
    assert len(saves) == 25 and min(saves) > 0
    # The restarted writer's saves have swept what the killed ones left; what may remain is
    # the temporary file of the save under way, which its live writer holds.
    app.wait_log("app: saved", count=26)
    left = [p for p in profile.iterdir() if p.name.endswith(".tmp")]
    record_property("leftover_temporary_files", len(left))
    assert len(left) <= 1 and all(held_by_its_writer(p) for p in left), left


def held_by_its_writer(path):
    """Whether a writer holds its lock on the temporary file `path` (the container shares this
    kernel); a file that went meanwhile was its writer's to rename."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return True
    try:
        probe = struct.pack("hhqqi", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0)
        return struct.unpack("hhqqi", fcntl.fcntl(fd, fcntl.F_OFD_GETLK, probe))[0] == fcntl.F_WRLCK
    finally:
        os.close(fd)
