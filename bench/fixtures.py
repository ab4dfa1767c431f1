"""Seeded generator of browser-profile trees shaped like a Chromium user-data directory.

A profile holds "config.json", "cookies.json" and "user_data/" with the usual nested cache
folders; files are made sparse with ftruncate, so only metadata touches the disk. Every
profile also carries the entries a size walk must get right: hidden files and a hidden
directory, links to files inside and outside the tree (counted with their target's size),
dangling Singleton* links (skipped), and links to directories inside and outside the tree
(listed, never descended). File counts per cache folder are heavy-tailed (a few folders hold
most files), and so are file sizes.

The same seed and size always give the same tree: names, sizes and link targets come from
one random.Random(seed); nothing depends on the clock, the pid or directory order.
"""

import json
import os
import pathlib
import random
import shutil
import string
from concurrent.futures import ProcessPoolExecutor

SIZES = {"small": 300, "medium": 3_000, "large": 30_000}
ROOT_PROFILES = 50
# The large store: a browser farm's worth of profiles, about a million entries in all.
STORE_PROFILES, STORE_TARGET = 500, 2_000
MAX_FILE = 64 << 20


class _Profile:
    def __init__(self, prof, rng, outside):
        self.prof = prof
        self.rng = rng
        self.outside = outside
        self.entries = 0
        self.leaves = []  # (relative dir, name pattern) that take the bulk of the files

    # --- primitives; each counts the entry it makes ---
    def dir(self, rel, leaf=None):
        (self.prof / rel).mkdir(parents=True, exist_ok=True)
        self.entries += 1
        if leaf:
            self.leaves.append([rel, leaf, 0])
        return rel

    def file(self, rel, size=None):
        if size is None:
            size = self.size()
        fd = os.open(self.prof / rel, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            os.ftruncate(fd, size)
        finally:
            os.close(fd)
        self.entries += 1

    def text(self, rel, data):
        (self.prof / rel).write_text(data, encoding="utf-8")
        self.entries += 1

    def link(self, rel, target):
        os.symlink(target, self.prof / rel)
        self.entries += 1

    def size(self):
        if self.rng.random() < 0.08:
            return 0
        return min(int(self.rng.lognormvariate(7.5, 2.2)), MAX_FILE)

    def hexname(self, n):
        return "".join(self.rng.choice("0123456789abcdef") for _ in range(n))


def _skeleton(p, target):
    """The fixed part of a profile, scaled by the target entry count."""
    rng = p.rng
    p.text("config.json", json.dumps({"display_name": "Bench site"}, indent=2))
    p.text("cookies.json", json.dumps([{"name": "sid", "value": p.hexname(32)}], indent=2))
    u = p.dir("user_data")
    for name in ("Local State", "Last Version", "Variations", "First Run"):
        p.file(f"{u}/{name}")
    # Hidden files as the browser leaves them beside its singleton links.
    for _ in range(2):
        tag = "".join(rng.choice(string.ascii_letters) for _ in range(6))
        p.file(f"{u}/.org.chromium.Chromium.{tag}")
    # Dangling singleton links: a host-pid pair, a cookie number, a socket in a gone dir.
    p.link(f"{u}/SingletonLock", f"benchhost-{rng.randrange(1000, 99999)}")
    p.link(f"{u}/SingletonCookie", str(rng.randrange(10**17, 10**18)))
    p.link(f"{u}/SingletonSocket", str(p.outside / "gone" / "SingletonSocket"))
    cr = p.dir(f"{u}/Crash Reports")
    for sub in ("attachments", "completed", "new", "pending"):
        p.dir(f"{cr}/{sub}")
    p.file(f"{cr}/settings.dat")
    for name in ("GrShaderCache", "ShaderCache", "component_crx_cache"):
        p.dir(f"{u}/{name}", "data")

    d = p.dir(f"{u}/Default")
    for name in ("Preferences", "Secure Preferences", "History", "History-journal", "Cookies",
                 "Cookies-journal", "Web Data", "Login Data", "Favicons", "Top Sites",
                 "Visited Links", "Network Persistent State", "TransportSecurity", "Bookmarks"):
        p.file(f"{d}/{name}")
    s = p.dir(f"{d}/Sessions")
    session = f"Session_{rng.randrange(10**16, 10**17)}"
    p.file(f"{s}/{session}")
    p.file(f"{s}/Tabs_{rng.randrange(10**16, 10**17)}")
    # Links to files inside the tree, to a file outside it, to directories in and out.
    p.link(f"{d}/Last Session", f"Sessions/{session}")
    p.link(f"{d}/Bookmarks.bak", "Bookmarks")
    p.link(f"{d}/Shared Dictionary", str(p.outside / "shared.dict"))
    p.link(f"{d}/Extensions Shared", str(p.outside / "extensions"))
    p.link(f"{d}/Cache alias", "Cache")
    # A hidden directory with a few files of its own.
    h = p.dir(f"{d}/.tmp_profile_state")
    for i in range(3):
        p.file(f"{h}/.state_{i}")

    p.dir(f"{d}/Cache")
    cd = p.dir(f"{d}/Cache/Cache_Data", "cache")
    for name in ("index", "data_0", "data_1", "data_2", "data_3"):
        p.file(f"{cd}/{name}")
    p.dir(f"{d}/Code Cache")
    for kind in ("js", "wasm"):
        cc = p.dir(f"{d}/Code Cache/{kind}", "code")
        p.dir(f"{cc}/index-dir")
        p.file(f"{cc}/index-dir/the-real-index")
    p.dir(f"{d}/GPUCache", "cache")
    sw = p.dir(f"{d}/Service Worker")
    p.dir(f"{sw}/Database", "leveldb")
    p.dir(f"{sw}/ScriptCache", "cache")
    cs = p.dir(f"{sw}/CacheStorage")
    for _ in range(max(2, target // 500)):
        origin = p.dir(f"{cs}/{p.hexname(40)}")
        for _ in range(rng.randint(1, 3)):
            p.dir(f"{origin}/{p.hexname(8)}-{p.hexname(4)}-{p.hexname(4)}-{p.hexname(12)}",
                  "code")
    idb = p.dir(f"{d}/IndexedDB")
    for i in range(max(1, target // 800)):
        p.dir(f"{idb}/https_site{i}.example_0.indexeddb.leveldb", "leveldb")
    p.dir(f"{d}/Local Storage")
    p.dir(f"{d}/Local Storage/leveldb", "leveldb")
    p.dir(f"{d}/Session Storage", "leveldb")
    ext = p.dir(f"{d}/Extensions")
    for _ in range(max(1, target // 1000)):
        eid = "".join(rng.choice("abcdefghijklmnop") for _ in range(32))
        e = p.dir(f"{ext}/{eid}")
        ver = p.dir(f"{e}/{rng.randint(1, 9)}.{rng.randint(0, 99)}.0_0", "asset")
        p.dir(f"{ver}/js", "asset")
        p.dir(f"{ver}/images", "asset")
        p.dir(f"{ver}/_locales")
        p.dir(f"{ver}/_locales/en", "asset")


def _leaf_name(p, leaf):
    rel, pattern, n = leaf
    leaf[2] += 1
    if pattern == "cache":
        return f"f_{n:06x}"
    if pattern == "code":
        return f"{p.hexname(16)}_0"
    if pattern == "leveldb":
        return f"{n:06d}." + ("log" if n % 7 == 0 else "ldb")
    if pattern == "asset":
        return f"asset_{n:04d}" + (".js", ".png", ".json")[n % 3]
    return f"data_{n}"


def build_profile(prof, target, seed, outside):
    """Builds one profile of about `target` entries under the directory `prof`; returns the
    exact number of entries beneath it (what rglob("*") yields)."""
    prof = pathlib.Path(prof)
    prof.mkdir(parents=True)
    p = _Profile(prof, random.Random(seed), pathlib.Path(outside))
    _skeleton(p, target)
    weights = [p.rng.paretovariate(1.1) for _ in p.leaves]
    for leaf in p.rng.choices(p.leaves, weights, k=max(0, target - p.entries)):
        p.file(f"{leaf[0]}/{_leaf_name(p, leaf)}")
    return p.entries


def build_outside(outside):
    """What the links leaving the trees point at: a file that counts, a directory that must
    not be descended (its size would show up in every total if it were)."""
    outside = pathlib.Path(outside)
    (outside / "extensions" / "big").mkdir(parents=True)
    for i in range(20):
        fd = os.open(outside / "extensions" / "big" / f"blob{i}", os.O_WRONLY | os.O_CREAT)
        os.ftruncate(fd, 50 << 20)
        os.close(fd)
    fd = os.open(outside / "shared.dict", os.O_WRONLY | os.O_CREAT)
    os.ftruncate(fd, 12345)
    os.close(fd)


def build_all(work, seed=20260131):
    """The whole fixture set under `work`: work/outside, one root per single-tree size
    (work/<size>/p) and work/root50 with 50 medium profiles. Returns a dict of
    name -> (profile or root directory, entry count)."""
    work = pathlib.Path(work)
    outside = work / "outside"
    build_outside(outside)
    out = {}
    for i, (name, target) in enumerate(SIZES.items()):
        prof = work / name / "p"
        out[name] = (prof, build_profile(prof, target, seed + i, outside))
    root = work / "root50"
    total = 0
    for i in range(ROOT_PROFILES):
        total += 1 + build_profile(root / f"site_{i:02d}", SIZES["medium"], seed + 100 + i,
                                   outside)
    # What a real root also holds: a hidden directory and a stray file, both counted in the
    # total size but never listed as profiles.
    (root / ".trash").mkdir()
    (root / ".trash" / "old").write_bytes(b"x" * 4096)
    (root / "notes.txt").write_bytes(b"x" * 100)
    out["root50"] = (root, total + 3)
    return out


def fingerprint(top, outside=None):
    """Every entry beneath `top` as (relative path, kind, size or link target), sorted: equal
    fingerprints mean equal trees. Link targets under `outside` are shown relative to it."""
    top = pathlib.Path(top)
    rows = []
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = pathlib.Path(dirpath) / name
            rel = str(path.relative_to(top))
            st = path.lstat()
            if path.is_symlink():
                target = os.readlink(path)
                if outside is not None and target.startswith(str(outside)):
                    target = "<outside>" + target[len(str(outside)):]
                rows.append((rel, "link", target))
            elif path.is_dir():
                rows.append((rel, "dir", ""))
            else:
                rows.append((rel, "file", str(st.st_size)))
    return sorted(rows)


def build_small_profile(prof, files, seed):
    """A barely used profile: "config.json", "cookies.json" and `files` files in a small
    user-data directory (Default, its Cache); returns the entries beneath `prof`."""
    prof = pathlib.Path(prof)
    cache = prof / "user_data" / "Default" / "Cache"
    cache.mkdir(parents=True)
    p = _Profile(prof, random.Random(seed), prof)
    p.entries = 3
    p.text("config.json", json.dumps({"display_name": f"Site {seed}"}, indent=2))
    p.text("cookies.json", json.dumps([{"name": "sid", "value": p.hexname(32)}], indent=2))
    names = ["user_data/Local State"] + [f"user_data/Default/{n}" for n in (
        "Preferences", "Secure Preferences", "History", "Cookies", "Web Data", "Favicons",
        "Top Sites", "Visited Links", "Login Data", "Network Persistent State",
        "TransportSecurity", "Bookmarks")]
    names += [f"user_data/Default/Cache/f_{i:06x}" for i in range(max(0, files - len(names)))]
    for rel in names[:files]:
        p.file(rel)
    return p.entries


def _store_profile(args):
    prof, target, seed, outside = args
    if outside is None:
        return 1 + build_small_profile(prof, target, seed)
    return 1 + build_profile(prof, target, seed, outside)


def build_store(root, outside, profiles=STORE_PROFILES, target=STORE_TARGET, seed=20260131,
                jobs=None):
    """`profiles` profiles of about `target` entries each under `root` (site_000, ...), built
    by `jobs` processes; each profile has its own seed, so the tree is the same whatever the
    number of processes. With `outside` None, each is a small profile of `target` files
    (build_small_profile). Returns the exact number of entries beneath `root`."""
    root = pathlib.Path(root)
    root.mkdir(parents=True)
    digits = max(3, len(str(profiles - 1)))
    work = [(root / f"site_{i:0{digits}d}", target, seed + 1000 + i, outside)
            for i in range(profiles)]
    with ProcessPoolExecutor(jobs or len(os.sched_getaffinity(0))) as pool:
        return sum(pool.map(_store_profile, work, chunksize=8))


def remove_store(root, jobs=None):
    """rmtree of a large store, a profile per task on several processes."""
    root = pathlib.Path(root)
    with ProcessPoolExecutor(jobs or len(os.sched_getaffinity(0))) as pool:
        list(pool.map(shutil.rmtree, sorted(root.iterdir()), chunksize=8))
    root.rmdir()
