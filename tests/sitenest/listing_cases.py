"""Stores whose listing the native route could get wrong, listed on every route.

Run as a script (`listing_cases.py WORKDIR CASE ROUTE`), it builds the case's store under
WORKDIR, lists it by the route (the native one on 1, 3 or 8 threads; "records", with
pathlib's iterdir rebound, so that the listing builds each record through the module's names
and the records measure by the native size walk, as before this route existed; or the
Python route, with pathlib's rglob rebound, so that the records' sizes are pathlib's too)
and prints one JSON object: the listing (or the type and text of what it raised), the log
records, which of pathlib's methods the listing ran (a profiler sees them: the native route
runs none of them but for the profiles it leaves to the record's own steps) and what the
case checks besides. Each route runs in a process of its own, and never beside the tests:
an audit hook, which the test modules of the size walk install, sends every listing down
the Python route. The tests run it as an unprivileged user, so that permission bits take
effect."""

import json
import logging
import os
import pathlib
import shutil
import sys
import threading
import time

THREADS = "QUOLVAT_SITENEST_WALK_THREADS"
STAT = pathlib.Path.stat
LOGGER = "quolvat.core.sitenest"
ROUTES = ["native 1", "native 3", "native 8", "records", "python"]
# pathlib's methods that the records' own steps run and the native route does not.
WATCHED = {"Path.iterdir", "Path.is_dir", "Path.exists", "Path.read_text", "Path.resolve",
           "Path.stat", "Path.rglob"}
STALE = time.time() - 16 * 60
LEFTOVER = ".cookies.json.0123456789abcdef.tmp"


def write(path, data, mode=0o644):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    path.write_bytes(data)
    os.chmod(path, mode)


def sparse(path, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)


def profile(root, name, config=None, cookies=True, files=3):
    """Files of tens of kilobytes (sparse), so that sizes show in "size_mb"."""
    prof = root / name
    (prof / "user_data" / "Default").mkdir(parents=True)
    for i in range(files):
        sparse(prof / "user_data" / "Default" / f"f{i}", 37_000 * (i + 1) + len(name))
    if config is not None:
        write(prof / "config.json", config)
    if cookies:
        write(prof / "cookies.json", '[{"name": "sid"}]')
    return prof


def leftover(prof, age):
    write(prof / LEFTOVER, b"y" * 50_000)
    os.utime(prof / LEFTOVER, (age, age))


class Fifo:
    """A writer that gives one settings object to a reader of the FIFO `path` each time it is
    allowed to (the listing's record, then the one figures() makes, so that no write can
    reach a reader still open from before); a reader that opened it and went away without
    reading breaks the write, and the writer waits for the next one."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path, self.writes, self.broken = path, 0, 0
        self.turns = threading.Semaphore(1)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            self.turns.acquire()
            while True:
                try:
                    with open(self.path, "w", encoding="utf-8") as f:
                        f.write('{"display_name": "From a pipe"}')
                    self.writes += 1
                    break
                except BrokenPipeError:
                    self.broken += 1


def bulk(root, n=12):
    """Enough profiles for every walker of a pool: the walks start while the root is listed."""
    for i in range(n):
        profile(root, f"bulk_{i:02d}", config=json.dumps({"display_name": f"Bulk {i}"}),
                files=i % 4)


# ---- the cases: each builds the store and returns what to report besides the listing ----

def store(root, work):
    outside = work / "outside"
    write(outside / "config.json", '{"display_name": "Linked"}')
    (outside / "dir").mkdir(exist_ok=True)
    profile(root, "p_plain", config='{"display_name": "Plain", "home_url": "h"}')
    profile(root, "example", config='{"display_name": "Own name"}')
    profile(root, "p_nocfg", cookies=False)
    (root / "p_empty").mkdir()
    leftover(root / "p_leftover_only", STALE)
    leftover(profile(root, "p_stale"), STALE)
    leftover(profile(root, "p_fresh"), time.time())
    profile(root, ".hidden")
    write(root / "stray.txt", b"s" * 10)
    os.symlink("p_plain", root / "link_inside")
    profile(root, "café", config='{"display_name": "Ünïcode"}')
    profile(root, os.fsdecode(b"caf\xff"))
    for name, make in [("ck_dangling", lambda p: os.symlink("missing", p)),
                       ("ck_dir", lambda p: write(p / "inner", b"i" * 9)),
                       ("ck_fifo", os.mkfifo),
                       ("ck_link", lambda p: os.symlink("user_data/Default/f1", p))]:
        prof = profile(root, name, cookies=False)
        make(prof / "cookies.json")
    configs = {
        "cfg_link": lambda p: os.symlink(str(outside / "config.json"), p),
        "cfg_dangling": lambda p: os.symlink("missing.json", p),
        "cfg_dir": lambda p: write(p / "x", b"d"),
        "cfg_broken": lambda p: write(p, "{broken"),
        "cfg_not_utf8": lambda p: write(p, b'{"display_name": "\xff"}'),
        "cfg_bom": lambda p: write(p, b'\xef\xbb\xbf{"display_name": "B"}'),
        "cfg_crlf": lambda p: write(p, '{\r\n  "display_name": "CRLF",\r\n  "login_url": "l"\r\n}'),
        "cfg_cr": lambda p: write(p, '{\r"display_name":\r"CR"}\r'),
        "cfg_crlf_broken": lambda p: write(p, '{\r\n  "display_name": "x",\r\n}'),
        "cfg_list": lambda p: write(p, "[1, 2]"),
        "cfg_big": lambda p: write(p, json.dumps({"display_name": "Big", "pad": "p" * 20_000})),
        "cfg_empty": lambda p: write(p, b""),
        "cfg_values": lambda p: write(p, '{"display_name": null, "login_url": 5, '
                                         '"detect_url": ["d"], "display_name": "Last"}'),
        "cfg_unreadable": lambda p: write(p, '{"display_name": "Secret"}', 0o000),
        "cfg_fifo": lambda p: fifos.append(Fifo(p)),
    }
    fifos = []
    for name, make in configs.items():
        prof = profile(root, name)
        make(prof / "config.json")
    # A directory that can be entered but not listed, and one that cannot be entered either.
    for name, mode in [("u_blind", 0o311), ("u_closed", 0o000)]:
        prof = profile(root, name, config='{"display_name": "Hidden from us"}')
        os.chmod(prof, mode)
    wide = profile(root, "w_wide")
    for i in range(600):
        sparse(wide / f"w{i:03d}", 1000 * (i % 13))
    bulk(root)
    def extra():
        for f in fifos:
            f.turns.release()  # for figures()'s record; the listing's has read and closed
        return {"fifo broken": sum(f.broken for f in fifos),
                "stale leftover kept": (root / "p_stale" / LEFTOVER).exists(),
                "fresh leftover kept": (root / "p_fresh" / LEFTOVER).exists(),
                "unlisted leftover kept": (root / "p_leftover_only" / LEFTOVER).exists()}
    return extra


def refused(root, work):
    bulk(root)
    for name in ("a", "b", "c..d", "e"):
        leftover(profile(root, name), STALE)
    return lambda: {"swept": sorted(n for n in ("a", "b", "c..d", "e")
                                    if not (root / n / LEFTOVER).exists())}


def escape(root, work):
    bulk(root, 6)
    (work / "elsewhere").mkdir(exist_ok=True)
    os.symlink(str(work / "elsewhere"), root / "bulk_03b")
    return None


def first_catalogue(root, work):
    """The catalogue is loaded by the first record's construction, from the host's site
    list: host code and a log record inside the listing."""
    sites = work / "sites.json"
    sites.write_text(json.dumps([{"name": "bulk_02", "display_name": "Second",
                                  "home_url": "https://two/"}]), encoding="utf-8")
    os.environ["QUOLVAT_HOSTROLL_FILE"] = str(sites)
    SETUP["catalogue"] = None
    bulk(root)
    return None


class Catalogue(dict):
    """A catalogue of the host's own kind: its lookups are the host's code."""

    asked = []

    def get(self, key, default=None):
        self.asked.append(key)
        return super().get(key, default)


def odd_catalogue(root, work):
    Catalogue.asked = []
    SETUP["catalogue"] = Catalogue(bulk_01={"display_name": "One"}, bulk_04=["not", "a", "dict"])
    bulk(root)
    return lambda: {"asked": list(Catalogue.asked)}


def host_action(action):
    """A store whose profile "b" has broken settings; the log handler acts at the warning."""

    def case(root, work):
        bulk(root)
        profile(root, "b", config="{broken")
        for name in ("c", "d", "e"):
            profile(root, name, config=json.dumps({"display_name": name.upper()}))
        write(root / "f_file", b"f")
        (work / "far").mkdir(exist_ok=True)
        write(work / "far" / "big", b"z" * 3000)

        def act():
            if action == "write into a later profile":
                write(root / "d" / "late.bin", b"L" * 9000)
            elif action == "a later profile becomes a link out of the root":
                shutil.rmtree(root / "d")
                os.symlink(str(work / "far"), root / "d")
            elif action == "a later profile becomes a link to another":
                shutil.rmtree(root / "d")
                os.symlink("c", root / "d")
            elif action == "a later file becomes a profile":
                os.unlink(root / "f_file")
                profile(root, "f_file", config='{"display_name": "Was a file"}')
            elif action == "a later profile goes":
                shutil.rmtree(root / "e")
            elif action == "pathlib's stat is rebound":
                original = pathlib.Path.stat
                pathlib.Path.stat = lambda self, **kw: original(self, **kw)
                RESTORE.append(lambda: setattr(pathlib.Path, "stat", original))
            elif action == "an audit hook is added":
                sys.addaudithook(audit)
        SETUP["on_warning"] = act
        return lambda: {"events": [e for e in EVENTS]}
    return case


def unlistable_root(root, work):
    """A root that can be entered but not listed: os.scandir's PermissionError."""
    bulk(root, 3)
    os.chmod(root, 0o311)
    return None


def file_root(root, work):
    """The manager's root a file (set after the manager made its directory)."""
    write(work / "a_file", b"not a directory")
    SETUP["base_dir"] = work / "a_file"
    return None


CASES = {"store": store, "refused": refused, "escape": escape,
         "first catalogue": first_catalogue, "odd catalogue": odd_catalogue,
         "unlistable root": unlistable_root, "root is a file": file_root}
for _action in ("write into a later profile", "a later profile becomes a link out of the root",
                "a later profile becomes a link to another", "a later file becomes a profile",
                "a later profile goes", "pathlib's stat is rebound", "an audit hook is added"):
    CASES["host: " + _action] = host_action(_action)

# ---- running one route ----

SETUP = {}
RESTORE = []
EVENTS = []


def audit(event, args):
    if event in ("open", "os.scandir", "pathlib.Path.rglob", "pathlib.Path.glob"):
        EVENTS.append([event, str(args[0]).rsplit("/root/", 1)[-1]])
        if event == "pathlib.Path.glob":
            EVENTS.append(["size walk", "pathlib" if pathlib.Path.stat is not STAT else "native"])


class Capture(logging.Handler):
    """The log records, with the work directory's path written <work>."""

    def __init__(self, work):
        super().__init__()
        self.records, self.work = [], str(work)

    def emit(self, record):
        self.records.append([record.levelname, record.getMessage().replace(self.work, "<work>")])
        if record.levelname == "WARNING" and SETUP.get("on_warning"):
            SETUP.pop("on_warning")()


def listing(sitenest, root):
    seen = {}

    def profiler(frame, event, arg):
        if event == "call" and frame.f_code.co_qualname in WATCHED:
            seen[frame.f_code.co_qualname] = seen.get(frame.f_code.co_qualname, 0) + 1

    manager = sitenest.SitenestManager(str(root))
    if "base_dir" in SETUP:
        manager.base_dir = SETUP["base_dir"]
    sys.setprofile(profiler)
    try:
        result = [list(e.items()) for e in manager.list_profiles()]
    except Exception as e:
        result = [type(e).__name__, str(e).replace(str(root.parent), "<work>")]
    finally:
        sys.setprofile(None)
    return result, seen


def outcome(fn, work):
    try:
        return fn()
    except Exception as e:
        return [type(e).__name__, str(e).replace(str(work), "<work>")]


def figures(sitenest, root):
    """Each profile's size unrounded, measured by its own record, and the root's total."""
    os.chmod(root, 0o755)
    names = sorted(n for n in os.listdir(root) if not n.startswith("."))
    return {"sizes": {n: outcome(lambda n=n: sitenest.Sitenest(n, root).get_size_mb(),
                                 root.parent) for n in names},
            "total": sitenest.SitenestManager(str(root)).get_total_size_mb()}


def one_route(sitenest, work, case, route):
    root = work / "root"
    root.mkdir()
    SETUP.clear()
    SETUP["catalogue"] = {"example": {"display_name": "Example", "login_url": "https://e/login",
                                      "detect_url": "https://e/"}}
    EVENTS.clear()
    os.environ.pop("QUOLVAT_HOSTROLL_FILE", None)
    extra = CASES[case](root, work)
    sitenest._PRESET_PROFILES_CACHE = SETUP.pop("catalogue")
    os.environ[THREADS] = route.split()[-1] if route.startswith("native") else "3"
    capture = Capture(work)
    logger = logging.getLogger(LOGGER)
    logger.addHandler(capture)
    logger.setLevel(logging.DEBUG)
    rglob, iterdir = pathlib.Path.rglob, pathlib.Path.iterdir
    if route == "python":
        pathlib.Path.rglob = lambda self, *a, **kw: rglob(self, *a, **kw)
    if route == "records":
        pathlib.Path.iterdir = lambda self: iterdir(self)
    try:
        result, seen = listing(sitenest, root)
        out = {"listing": result, "logs": capture.records, "pathlib": sorted(seen)}
        if extra:
            out.update(extra())
        out.update(figures(sitenest, root))
    finally:
        pathlib.Path.rglob, pathlib.Path.iterdir = rglob, iterdir
        logger.removeHandler(capture)
        while RESTORE:
            RESTORE.pop()()
        unlock(work)
    return out


def unlock(work):
    """Everything made writable and removed again, for the next route's store."""
    for dirpath, dirnames, filenames in os.walk(work / "root"):
        for name in dirnames:
            path = os.path.join(dirpath, name)
            if not os.path.islink(path):
                os.chmod(path, 0o755)
    shutil.rmtree(work / "root")


# Run as a process of its own beside a walk (here and in test_parallel_walk.py).
CHURN = """
import os, sys, shutil
root, n = sys.argv[1], 0
# Profiles and directories come and go; every file that comes holds 1000 bytes.
while not os.path.exists(os.path.join(root, "stop")):
    d = os.path.join(root, "p%d" % (n % 3), "churn", "d%d" % n)
    os.makedirs(d)
    for i in range(40):
        with open(os.path.join(d, str(i)), "wb") as f:
            f.truncate(1000)
    shutil.rmtree(os.path.join(root, "p%d" % (n % 3), "churn", "d%d" % (n - 6)),
                  ignore_errors=True)
    if n % 10 == 0:
        shutil.rmtree(os.path.join(root, "gone"), ignore_errors=True)
        os.makedirs(os.path.join(root, "gone", "x", "y"))
        with open(os.path.join(root, "gone", "x", "y", "f"), "wb") as f:
            f.truncate(1000)
    n += 1
"""


def churn(work, threads):
    """Listings while another process makes and removes directories and files: each figure
    is the stable part plus whole files, and every stable profile is listed."""
    import subprocess

    import core.sitenest as sitenest

    sitenest._PRESET_PROFILES_CACHE = {}
    os.environ[THREADS] = threads
    root = work / "root"
    stable = 0
    for p in range(3):
        for d in range(4):
            for i in range(300):
                sparse(root / f"p{p}" / "stable" / f"d{d}" / f"{i}", i % 9)
                stable += i % 9
    bulk(root)
    bulk_bytes = {e["name"]: e["size_mb"] for e in sitenest.SitenestManager(str(root)).list_profiles()
                  if e["name"].startswith("bulk_")}
    other = subprocess.Popen([sys.executable, "-c", CHURN, str(root)])
    seen = []
    try:
        for _ in range(15):
            listed = {e["name"]: e for e in sitenest.SitenestManager(str(root)).list_profiles()}
            assert {"p0", "p1", "p2"} | set(bulk_bytes) <= set(listed) <= \
                {"gone", "p0", "p1", "p2"} | set(bulk_bytes), sorted(listed)
            for p in range(3):
                size = sitenest.Sitenest(f"p{p}", root).get_size_mb() * 1048576
                assert size >= stable / 3 and (size - stable / 3) % 1000 == 0, size
            assert all(listed[n]["size_mb"] == b for n, b in bulk_bytes.items()), [
                (n, listed[n]["size_mb"], b) for n, b in bulk_bytes.items()
                if listed[n]["size_mb"] != b]
            seen.append(len(listed))
    finally:
        (root / "stop").touch()
        other.wait()
    assert other.returncode == 0
    return {"listings": len(seen), "most": max(seen)}


def main():
    work, case, route = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]
    if case == "churn":
        print(json.dumps(churn(work, route.split()[-1])))
        return
    import core.sitenest as sitenest

    print(json.dumps(one_route(sitenest, work, case, route)))


if __name__ == "__main__":
    main()
