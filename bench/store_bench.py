"""The profile store's benchmarks.

The large store (500 browser-like profiles, about a million entries): list_profiles with
the native walk alone and on 2, 4 and all cores, against `du -sb` over the same root and the
Python route, interleaved on a warm cache; and the peak memory of one listing alone and on
all cores, each in a fresh process.

save_cookies (save_cost): a small and a large snapshot saved over and over into one profile,
on tmpfs (where the fsync costs next to nothing, so that what the store adds around the write
shows most) and on the bench's own directory. BENCH_BASELINE names the python/ directory of
another build (a checkout of main, built): its module then saves the same snapshots in the
same process, interleaved round by round, and the table shows this build against it."""

import importlib.util
import logging
import os
import pathlib
import subprocess
import sys
import tempfile

import paths
import routes
import timing

MB = 1024  # /proc/self/status counts in kB
THREADS = "QUOLVAT_SITENEST_WALK_THREADS"
PEAK_CHILD = """
import sys
import core.sitenest as sitenest

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key))

sitenest._PRESET_PROFILES_CACHE = {}
manager = sitenest.SitenestManager(sys.argv[1])
# Start the high-water mark afresh here, so that it is the listing's, not the import's.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
n = len(manager.list_profiles())
print(n, before, status("VmHWM:"))
"""

class Threads:
    """QUOLVAT_SITENEST_WALK_THREADS set while active."""

    def __init__(self, n):
        self.n = n

    def __enter__(self):
        self.old = os.environ.get(THREADS)
        os.environ[THREADS] = str(self.n)

    def __exit__(self, *exc):
        if self.old is None:
            os.environ.pop(THREADS, None)
        else:
            os.environ[THREADS] = self.old


def timings(sitenest, root, entries, rounds, rng, table, report):
    cores = len(os.sched_getaffinity(0))
    manager = sitenest.SitenestManager(str(root))

    def listing(n, python=False):
        def run():
            with Threads(n):
                if python:
                    with routes.PythonRoute():
                        return tuple((d["name"], d["size_mb"]) for d in manager.list_profiles())
                return tuple((d["name"], d["size_mb"]) for d in manager.list_profiles())
        return run

    def du():
        subprocess.run(["du", "-sb", str(root)], check=True, stdout=subprocess.DEVNULL)

    variants = {"alone": listing(1), "2 threads": listing(2), "4 threads": listing(4),
                "du -sb": du, "Python route": listing(1, True)}
    # On 1, 2 or 4 cores, all of them are one of the variants already.
    all_cores = {1: "alone", 2: "2 threads", 4: "4 threads"}.get(cores, f"{cores} threads")
    variants.setdefault(all_cores, listing(cores))

    def check(results):
        listings = {k: v for k, v in results.items() if k != "du -sb"}
        if len(set(listings.values())) != 1:
            raise AssertionError(f"listings differ between {sorted(listings)}")

    for fn in variants.values():  # warm: the cache, and the first call's imports
        fn()
    t = timing.interleave(variants, rounds, rng, check=check)
    med = {k: timing.median(v) for k, v in t.items()}
    profiles = len(manager.list_profiles())
    report["store"] = {"entries": entries, "cores": cores, "medians": med}
    table.add(f"list_profiles, large store ({profiles} profiles, {entries:,} entries, "
              f"{rounds} rounds)",
              ", ".join(f"{k} {timing.fmt_time(v)}" for k, v in med.items()))
    per_entry = med[all_cores] / entries * 1e9
    table.add(f"  {all_cores}: per entry", f"{per_entry:.0f} ns (alone "
              f"{med['alone'] / entries * 1e9:.0f} ns)")
    for k in ("2 threads", "4 threads", all_cores):
        if k in t and k != "alone":
            r = timing.ratio(t, "alone", k)
            target = k == all_cores and cores >= 8
            table.add(f"  alone / {k}", f"{r:.2f}x", ">= 4x on 8+ cores" if target else "",
                      r >= 4 if target else None)
    r_du = timing.ratio(t, "du -sb", all_cores)
    # du walks on one thread: on fewer than 3 cores no walk can be 3 times its speed.
    on_many = cores >= 8
    table.add(f"  du -sb / {all_cores}", f"{r_du:.2f}x", ">= 3x on 8+ cores" if on_many else "",
              r_du >= 3 if on_many else None)
    r_py = timing.ratio(t, "Python route", all_cores)
    table.add(f"  Python route / {all_cores}", f"{r_py:.1f}x (Python route / alone "
              f"{timing.ratio(t, 'Python route', 'alone'):.2f}x)")
    report["store_ratios"] = {"du": r_du, "python": r_py}
    return all_cores, cores


def peak_memory(root, cores, rounds, rng, table, report):
    """The peak resident size of a fresh interpreter that imports the module and lists the
    store once, alone and on all cores, the peak taken from the listing's start; and how far
    the listing raised it above the resident size it started from."""
    env = paths.child_env()
    peaks = {"alone": [], "all": []}

    def child(n):
        def run():
            out = subprocess.run([sys.executable, "-c", PEAK_CHILD, str(root)],
                                 env=dict(env, **{THREADS: str(n)}), check=True,
                                 capture_output=True, text=True).stdout.split()
            return int(out[1]), int(out[2])
        return run

    def keep(results):
        for k, v in results.items():
            peaks[k].append(v)

    timing.interleave({"alone": child(1), "all": child(cores)}, rounds, rng, check=keep)
    alone = timing.median([after for _, after in peaks["alone"]])
    full = timing.median([after for _, after in peaks["all"]])
    grew = {k: timing.median([after - before for before, after in v]) for k, v in peaks.items()}
    diff = timing.median([b[1] - a[1] for a, b in zip(peaks["alone"], peaks["all"])])
    report["store_peak_kb"] = (alone, full, diff, grew)
    table.add(f"peak RSS of one listing of the large store, fresh process ({rounds} rounds)",
              f"alone {alone / MB:.1f} MB, {cores} threads {full / MB:.1f} MB: "
              f"{diff / MB:+.2f} MB (the listing's own rise: alone {grew['alone'] / MB:+.1f} MB, "
              f"{cores} threads {grew['all'] / MB:+.1f} MB)", "<= +10 MB", diff <= 10 * MB)


def run(sitenest, store, rounds, rng, table, report):
    root, entries = store
    _, cores = timings(sitenest, root, entries, rounds, rng, table, report)
    peak_memory(root, cores, max(3, rounds), rng, table, report)


# ---- save_cookies ----

SNAPSHOTS = {"30 cookies": 30, "400 cookies": 400}
# Saves per timed call: enough that one call lasts milliseconds where the fsync is free, and
# not minutes where it is not; and rounds per base round: the disk's fsync varies from save to
# save by more than the whole of what the store adds, so it takes many rounds to settle.
BATCH = {"tmpfs": 200, "disk": 20}
ROUNDS = {"tmpfs": 1, "disk": 3}


def cookies(n):
    """Browser-like cookies, about 600 bytes each as JSON."""
    return [{"name": f"session_{i}", "value": f"{i:08x}" * 40, "domain": ".shop.example",
             "path": "/", "expires": 1798761600.5 + i, "httpOnly": True, "secure": True,
             "sameSite": "Lax"} for i in range(n)]


def load_baseline(directory):
    """The profile store module of another build, imported under a name of its own so that it
    lives beside this build's (its init function is found by the last part of the name)."""
    [path] = pathlib.Path(directory, "core").glob("sitenest.*.so")
    spec = importlib.util.spec_from_file_location("baseline.sitenest", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def save_cost(sitenest, tmp, rounds, rng, table, report):
    builds = {"this build": sitenest}
    if os.environ.get("BENCH_BASELINE"):
        builds["baseline"] = load_baseline(os.environ["BENCH_BASELINE"])
    places = {"disk": pathlib.Path(tmp)}
    if os.path.isdir("/dev/shm"):
        places["tmpfs"] = pathlib.Path("/dev/shm")
    logger = logging.getLogger("quolvat.core.sitenest")
    level = logger.level
    logger.setLevel(logging.WARNING)  # one "Saved" record per save would time the logging
    try:
        for where, base in places.items():
            with tempfile.TemporaryDirectory(prefix="quolvat-save-", dir=base) as root:
                for what, n in SNAPSHOTS.items():
                    snapshot = cookies(n)
                    batch = BATCH[where]
                    variants = {}
                    for build, module in builds.items():
                        # The same profile for both builds: the same directory, the same file
                        # replaced, so that no build gains from where its files lie.
                        module._PRESET_PROFILES_CACHE = {}
                        rec = module.Sitenest("shop", pathlib.Path(root))

                        def run(rec=rec):
                            for _ in range(batch):
                                rec.save_cookies(snapshot)
                        run()  # warm: the directory, the first call's imports
                        variants[build] = run
                    t = timing.interleave(variants, rounds * ROUNDS[where], rng)
                    med = {k: timing.median(v) / batch for k, v in t.items()}
                    report.setdefault("save_cookies", {})[f"{where}, {what}"] = med
                    figure = ", ".join(f"{k} {timing.fmt_time(v)}" for k, v in med.items())
                    if "baseline" not in t:
                        table.add(f"save_cookies, {what}, {where} ({len(t['this build'])} "
                                  f"rounds of {batch})", figure + " per save")
                        continue
                    r = timing.ratio(t, "this build", "baseline")
                    table.add(f"save_cookies, {what}, {where} ({len(t['this build'])} rounds "
                              f"of {batch})",
                              f"{figure} per save: this build / baseline {r:.3f}x",
                              "<= 1.05x", r <= 1.05)
    finally:
        logger.setLevel(level)
