"""What stands at "cookies.json" and "config.json" before a save (links, modes, owners,
devices, directories that refuse reading or new entries), and a run that saves both files
once through the record's atomic route and once with pathlib's write_text in place.

Run as a script (`write_cases.py WORKDIR CASE`), it builds the case twice under WORKDIR
("native" and "python"), saves through each and prints the log records of each as
JSON; the tests run it as an unprivileged user so that permission bits take effect, and
compare what each route left on disk."""

import json
import logging
import os
import pathlib
import stat
import sys

OLD = '{"old": true}'
NOBODY = 65534


def existing(mode):
    def setup(prof, name):
        (prof / name).write_text(OLD)
        os.chmod(prof / name, mode)

    return setup


def linked_elsewhere(prof, name):
    other = prof.parent.parent / "elsewhere"
    other.mkdir(exist_ok=True)
    existing(0o640)(other, name)
    (prof / name).symlink_to(f"../../elsewhere/{name}")


def link_chain(prof, name):
    existing(0o644)(prof, f"{name}.b")
    (prof / f"{name}.a").symlink_to(f"{name}.b")
    (prof / name).symlink_to(f"{name}.a")


def dangling_link(prof, name):
    other = prof.parent.parent / "elsewhere"
    other.mkdir(exist_ok=True)
    (prof / name).symlink_to(other / name)


def link_loop(prof, name):
    (prof / name).symlink_to(name)


def directory_mode(mode, files):
    def setup(prof, name):
        os.chmod(prof, 0o700)  # one call per file
        if files:
            existing(0o600)(prof, name)
        os.chmod(prof, mode)

    return setup


def null_device(prof, name):
    os.mknod(prof / name, stat.S_IFCHR | 0o666, os.makedev(1, 3))


def owned_by_nobody(prof, name):
    existing(0o640)(prof, name)
    os.chown(prof / name, NOBODY, NOBODY)


# name -> (setup(profile_dir, file_name), runs as root, what the save ends in: "saved" or
# the errno both routes meet)
CASES = {
    "new files": (lambda prof, name: None, False, "saved"),
    "existing 0644 keeps its mode": (existing(0o644), False, "saved"),
    "read-only file refused": (existing(0o400), False, 13),
    "link to a file elsewhere": (linked_elsewhere, False, "saved"),
    "chain of relative links": (link_chain, False, "saved"),
    "dangling link creates its target": (dangling_link, False, "saved"),
    "link loop": (link_loop, False, 40),
    "directory 0300, new files": (directory_mode(0o300, False), False, "saved"),
    "directory 0300, existing files": (directory_mode(0o300, True), False, "saved"),
    "directory 0500, existing files": (directory_mode(0o500, True), False, "saved"),
    "directory 0500, new files": (directory_mode(0o500, False), False, 13),
    "device is written, not replaced": (null_device, True, "saved"),
    "owner kept": (owned_by_nobody, True, "saved"),
}

FILES = ("cookies.json", "config.json")


def expected_records(outcome):
    """The log records of one save_cookies and one update_config ending in `outcome`."""
    if outcome == "saved":
        return [["INFO", "Saved 1 cookies (example)"]]
    text = os.strerror(outcome)
    return [["ERROR", f"Failed to save cookies (example): [Errno {outcome}] {text}: "
                      f"'<dir>/root/example/cookies.json'"],
            ["ERROR", f"Failed to update profile config (example): [Errno {outcome}] {text}: "
                      f"'<dir>/root/example/config.json'"]]


def snapshot(top):
    """Every entry below `top`: kind, mode, owner and content or link target (`top` itself
    written as "<dir>" in link targets)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            entry = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid]
            if stat.S_ISLNK(st.st_mode):
                entry.append(os.readlink(path).replace(str(top), "<dir>"))
            elif stat.S_ISREG(st.st_mode):
                entry.append(pathlib.Path(path).read_text())
            elif stat.S_ISCHR(st.st_mode):
                entry.append(st.st_rdev)
            out[os.path.relpath(path, top)] = entry
    return out


def in_place(rec, records):
    """The control: the record's two saves as pathlib's write_text does them in place, with
    the records the record would log."""
    saves = [(rec.cookies_file, {"saved_at": 12.25, "count": 1, "cookies": [{"value": "new"}]},
              "Failed to save cookies", "Saved 1 cookies"),
             (rec.config_file, dict(rec._custom_config, value="new"), "Failed to update profile config", None)]
    for path, obj, failed, saved in saves:
        try:
            path.write_text(json.dumps(obj, ensure_ascii=False, indent=2), encoding="utf-8")
        except OSError as e:
            records.append(["ERROR", f"{failed} (example): {e}"])
        else:
            if saved:
                records.append(["INFO", f"{saved} (example)"])


def run(work, case):
    import core.sitenest as sitenest

    sitenest._PRESET_PROFILES_CACHE = {}
    sitenest.time = type("Clock", (), {"time": staticmethod(lambda: 12.25)})  # same snapshot
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append([record.levelname, record.getMessage()])

    logger = logging.getLogger("quolvat.core.sitenest")
    logger.addHandler(Keep())
    logger.propagate = False
    # So that the in-place route creates new files owner-only, as the atomic one does.
    os.umask(0o077)
    setup = CASES[case][0]
    out = {}
    for route in ("native", "python"):
        top = pathlib.Path(work) / route
        prof = top / "root" / "example"
        prof.mkdir(parents=True, mode=0o700)
        for name in FILES:
            setup(prof, name)
        rec = sitenest.Sitenest("example", top / "root")
        start = len(records)
        if route == "native":
            rec.save_cookies([{"value": "new"}])
            rec.update_config(value="new")
        else:
            in_place(rec, records)
        os.chmod(prof, 0o700)  # back, so that the tree can be read and removed
        out[route] = [[level, message.replace(str(top), "<dir>")]
                      for level, message in records[start:]]
    return out


if __name__ == "__main__":
    print(json.dumps(run(sys.argv[1], sys.argv[2])))
