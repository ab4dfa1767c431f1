"""A profile tree holding every case the size walk must count or skip the way pathlib's
rglob("*") + is_file() + stat() does, and the figures of both routes over it.

Run as a script (`size_tree.py WORKDIR`), it builds the tree in WORKDIR, measures it and
prints the figures as JSON; the tests run it as an unprivileged user so that permission
bits take effect."""

import json
import os
import pathlib
import socket
import sys

# Directories whose modes are changed; put back before the tree is removed.
LOCKED = {"locked": 0o000, "noexec": 0o444, "noread": 0o111}


def write(path, size):
    path.write_bytes(b"x" * size)


def deep_chain(prof):
    """Directories nested past PATH_MAX, with files named so that their whole path is just
    below, at and above the limit. Built relative to directory descriptors."""
    fd = os.open(prof, os.O_RDONLY | os.O_DIRECTORY)
    length = len(os.fsencode(str(prof))) + 1  # "<prof>/"
    try:
        while length < 3900:
            # Full-size components, then one that brings "<dir>/" to exactly 3900 bytes.
            name = "d" * (200 if length + 201 <= 3850 else 3900 - length - 1)
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
            length += len(name) + 1
            with open(os.open("f", os.O_WRONLY | os.O_CREAT, dir_fd=fd), "wb") as f:
                f.write(b"x" * 7)
        for path_len, size in ((4094, 3), (4095, 5), (4096, 11), (4097, 13)):
            n = path_len - length
            with open(os.open("g" * n, os.O_WRONLY | os.O_CREAT, dir_fd=fd), "wb") as f:
                f.write(b"x" * size)
        # Subdirectories whose scandir path ("<dir>/") is just within and just past the limit.
        for path_len in (4095, 4096):
            n = path_len - length - 1
            os.mkdir("s" * n, dir_fd=fd)
            sub = os.open("s" * n, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            with open(os.open("h", os.O_WRONLY | os.O_CREAT, dir_fd=sub), "wb") as f:
                f.write(b"x" * 17)
            os.close(sub)
    finally:
        os.close(fd)


def build(work):
    """The tree under WORK/root/p, with a neighbour WORK/outside; returns the profile dir."""
    work = pathlib.Path(work)
    prof = work / "root" / "p"
    outside = work / "outside"
    (prof / "sub" / ".deep").mkdir(parents=True)
    (prof / "emptydir").mkdir()
    (outside / "dir").mkdir(parents=True)
    write(outside / "big", 5000)
    write(outside / "dir" / "f", 700)
    write(prof / "a", 100)
    write(prof / ".hidden", 33)
    write(prof / "empty", 0)
    write(prof / "sub" / ".deep" / "x", 250)
    write(prof / "[x]*?", 5)
    write(prof / "line\nbreak", 9)
    write(pathlib.Path(os.fsdecode(os.fsencode(str(prof)) + b"/\xff\xfe")), 17)
    os.link(prof / "a", prof / "hard")
    (prof / "link_a").symlink_to("a")
    (prof / "link_big").symlink_to(outside / "big")
    (prof / "sub" / "link_up").symlink_to("../a")
    (prof / "link_sub").symlink_to("sub")
    (prof / "link_out").symlink_to(outside / "dir")
    (prof / "broken").symlink_to("nowhere")
    (prof / "loop").symlink_to("loop")
    (prof / "devnull").symlink_to("/dev/null")
    os.mkfifo(prof / "fifo")
    (prof / "link_fifo").symlink_to("fifo")
    with open(prof / "sparse", "wb") as f:
        f.truncate(3 << 30)
    cwd = os.getcwd()
    os.chdir(prof)  # socket paths are short-limited
    try:
        sock = socket.socket(socket.AF_UNIX)
        sock.bind("sock")
        sock.close()
    finally:
        os.chdir(cwd)
    for d in LOCKED:
        (prof / d / "inner").mkdir(parents=True)
        write(prof / d / "f", 1000)
        write(prof / d / "inner" / "g", 2000)
    deep_chain(prof)
    for d, mode in LOCKED.items():
        os.chmod(prof / d, mode)
    return prof


def unlock(prof):
    for d in LOCKED:
        os.chmod(pathlib.Path(prof) / d, 0o755)


def reference(path):
    total = 0
    for p in path.rglob("*"):
        if p.is_file():
            try:
                total += p.stat().st_size
            except OSError:
                pass
    return total


class Subclassed(pathlib.PosixPath):
    """Not exactly pathlib's class: the record takes the Python route for it."""


def measure(prof):
    import core.sitenest as sitenest

    sitenest._PRESET_PROFILES_CACHE = {}
    prof = pathlib.Path(prof)
    scandirs = []
    sys.addaudithook(lambda event, args: event == "os.scandir" and scandirs.append(args))
    native = sitenest.Sitenest(prof.name, prof.parent)
    python = sitenest.Sitenest(prof.name, prof.parent)
    python.profile_dir = Subclassed(python.profile_dir)
    scandirs.clear()
    native_mb = native.get_size_mb()
    native_scans = len(scandirs)
    python_mb = python.get_size_mb()
    return {
        "native": native_mb,
        "python": python_mb,
        "reference": reference(prof) / 1048576,
        "native_scandirs": native_scans,
        "python_scandirs": len(scandirs) - native_scans,
    }


if __name__ == "__main__":
    prof = build(sys.argv[1])
    try:
        print(json.dumps(measure(prof)))
    finally:
        unlock(prof)
