"""Profile stores that a size walk on several threads could get wrong, and the figures that
every route gives over them.

Run as a script (`walk_cases.py WORKDIR CASE`), it builds the case's store in WORKDIR,
measures it with the native walk alone and on pools of two and five threads and with the
Python route, and prints the figures as JSON; the tests run it as an unprivileged user, so
that permission bits take effect (root reads every directory)."""

import json
import os
import pathlib
import sys

import size_tree

THREADS = "QUOLVAT_SITENEST_WALK_THREADS"
# Files directly in a profile, more than the calling thread walks alone before it starts
# the pool: every other directory of the store is then walked by the pool's workers.
WIDE_TOP = 2100


def write(path, size):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.ftruncate(fd, size)
    finally:
        os.close(fd)


def wide_top(prof):
    for i in range(WIDE_TOP):
        write(prof / f"w{i:04d}", i % 7)


def tricky(store):
    """Every case of the single-tree walk: links in and out, fifos, sockets, unreadable
    directories, names past PATH_MAX, bytes that are not UTF-8, a sparse file."""
    prof = size_tree.build(store.parent)  # WORK/root/p
    wide_top(prof)
    return lambda: size_tree.unlock(prof)


def loops(store):
    """Links that loop or lead back up the tree: listed, never descended."""
    prof = store / "loops"
    (prof / "sub" / "inner").mkdir(parents=True)
    wide_top(prof)
    write(prof / "sub" / "inner" / "f", 300)
    links = {"self": "self", "a": "b", "b": "a", "up": "..", "here": ".", "top": "/",
             "sub/back": "../sub", "sub/inner/root": "../../..", "sub/inner/f2": "f"}
    for name, target in links.items():
        os.symlink(target, prof / name)
    # Chains of links to a file: ten hops, and forty-five, past the kernel's limit, whose
    # other links lie outside the store. (Between twenty and forty hops, this kernel's
    # answer is not always the same.)
    chains = store.parent / "chains"
    chains.mkdir()
    for name, hops, where in (("ten", 10, prof), ("far", 45, chains)):
        prev = prof / "sub" / "inner" / "f"
        for i in range(hops - 1):
            os.symlink(prev, where / f"{name}{i}")
            prev = where / f"{name}{i}"
        os.symlink(prev, prof / name)
    # A profile that is a link to another profile, and one that leads out of the store.
    os.symlink("loops", store / "alias")
    os.symlink("..", store / "escape")
    return None


# Directories made unreadable in different ways; put back before the tree is removed.
LOCKS = {"locked": 0o000, "noexec": 0o444, "noread": 0o111, "writeonly": 0o300}


def unreadable(store):
    """Unreadable directories at several depths, and whole profiles that cannot be read."""
    locked = []
    for p in ("open", "closed", "blind"):
        prof = store / p
        prof.mkdir()
        write(prof / "f", 10)
        for depth in (1, 3):
            base = prof.joinpath(*["n"] * depth)
            for d in LOCKS:
                (base / d / "inner").mkdir(parents=True)
                write(base / d / "f", 1000)
                write(base / d / "inner" / "g", 2000)
                locked.append((base / d, LOCKS[d]))
        write(prof / "n" / "mode000", 77)
        os.chmod(prof / "n" / "mode000", 0)  # stat needs no right on the file itself
    wide_top(store / "open")
    # Inner directories first: a profile that is locked cannot be gone through.
    locked += [(store / "closed", 0o000), (store / "blind", 0o311)]
    for path, mode in locked:
        os.chmod(path, mode)

    def unlock():
        for path, _ in reversed(locked):
            os.chmod(path, 0o755)

    return unlock


def deep(store):
    """1,800 nested directories with a file at every level (paths up to 3.6 kB)."""
    prof = store / "deep"
    prof.mkdir()
    wide_top(prof)
    fd = os.open(prof, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(1800):
            with open(os.open("f", os.O_WRONLY | os.O_CREAT, dir_fd=fd), "wb") as f:
                f.write(b"x" * (level % 5))
            os.mkdir("d", dir_fd=fd)
            inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
    finally:
        os.close(fd)
    return None


def wide(store):
    """20,000 files in one directory and 2,000 directories side by side, in two profiles."""
    files = store / "files"
    files.mkdir()
    for i in range(20_000):
        write(files / f"f{i:05d}", i % 13)
    dirs = store / "dirs"
    dirs.mkdir()
    wide_top(dirs)
    for i in range(2_000):
        (dirs / f"d{i:04d}").mkdir()
        write(dirs / f"d{i:04d}" / "f", i % 11)
    return None


CASES = {"tricky": tricky, "loops": loops, "unreadable": unreadable, "deep": deep,
         "wide": wide}


def outcome(fn):
    """fn()'s result, or the type and text of what it raised."""
    try:
        return fn()
    except Exception as e:
        return [type(e).__name__, str(e)]


def figures(sitenest, store):
    manager = sitenest.SitenestManager(str(store))
    names = sorted(n for n in os.listdir(store) if not n.startswith("."))

    def listing():
        return [[e["name"], e["size_mb"], e["initialized"]] for e in manager.list_profiles()]

    return {
        "listing": outcome(listing),
        "sizes": {n: outcome(lambda n=n: sitenest.Sitenest(n, store).get_size_mb())
                  for n in names},
        "total": manager.get_total_size_mb(),
    }


def measure(store):
    import core.sitenest as sitenest

    sitenest._PRESET_PROFILES_CACHE = {}
    out = {}
    for threads in (1, 2, 5):
        os.environ[THREADS] = str(threads)
        out[f"native, {threads} threads"] = figures(sitenest, store)
    # The Python route: pathlib's rglob rebound, so the module no longer walks natively.
    rglob = pathlib.Path.rglob
    pathlib.Path.rglob = lambda self, *a, **kw: rglob(self, *a, **kw)
    try:
        out["python"] = figures(sitenest, store)
    finally:
        pathlib.Path.rglob = rglob
    return out


if __name__ == "__main__":
    work, case = pathlib.Path(sys.argv[1]), sys.argv[2]
    store = work / "root"
    store.mkdir()
    unlock = CASES[case](store)
    try:
        print(json.dumps(measure(store)))
    finally:
        if unlock:
            unlock()
