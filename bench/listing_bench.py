"""The listing against the kernel's own cost, on three shapes of store: 200 and 500
browser-like profiles of about 2,100 entries each, and 5,000 barely used profiles of 20
files; every profile with its config.json and cookies.json.

Side by side in one run, interleaved on a warm cache: list_profiles on the usable cores,
the C floor (bench/floor_walk.c, built here: a bare walker on as many threads that opens,
lists and stats every entry and builds no records), gdu on as many cores when it is
installed, and `du -sb`; with BENCH_BASELINE, the listing of that build too. Then, on the
small profiles, the records' own cost on the calling thread (the listing alone less the
same tree's total alone, per profile), and the peak memory of one listing in a fresh
process, alone and on the usable cores."""

import os
import pathlib
import shutil
import statistics
import subprocess
import sys

import fixtures
import paths
import store_bench
import timing

THREADS = "QUOLVAT_SITENEST_WALK_THREADS"
MB = 1024  # /proc/self/status counts in kB
# (label, profiles, entries or files per profile, small)
SHAPES = [
    ("200 profiles x 2,100 entries", 200, 2_100, False),
    ("500 profiles x 2,100 entries", 500, 2_100, False),
    ("5,000 profiles x 20 files", 5_000, 20, True),
]


def build_floor(tmp):
    """The floor walker, compiled with the system's C compiler (a missing one fails the run:
    without the floor the comparison means nothing)."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        raise RuntimeError("no C compiler for bench/floor_walk.c")
    out = pathlib.Path(tmp) / "floor_walk"
    subprocess.run([cc, "-O2", "-pthread", "-o", str(out), str(paths.BENCH_DIR / "floor_walk.c")],
                   check=True)
    return out


def run_quietly(argv):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True).stdout


def shape(sitenest, baseline, floor, root, entries, label, rounds, rng, table, report):
    cores = len(os.sched_getaffinity(0))
    builds = {"list_profiles": sitenest}
    if baseline is not None:
        builds["baseline"] = baseline
    managers = {k: m.SitenestManager(str(root)) for k, m in builds.items()}

    def listing(manager):
        def run():
            with store_bench.Threads(cores):
                return tuple((d["name"], d["size_mb"], d["has_cookies"])
                             for d in manager.list_profiles())
        return run

    variants = {k: listing(m) for k, m in managers.items()}
    n = str(cores)
    variants["C floor"] = lambda: int(run_quietly([str(floor), n, str(root)]))
    gdu = shutil.which("gdu")
    if gdu:
        variants["gdu"] = lambda: run_quietly([gdu, "-npsa", "--no-prefix", "-m", n, str(root)])
    variants["du -sb"] = lambda: run_quietly(["du", "-sb", str(root)])

    # The floor counts what get_total_size_mb counts: a check that both walk the same tree.
    with store_bench.Threads(cores):
        total = int(managers["list_profiles"].get_total_size_mb() * 1048576)
    if variants["C floor"]() != total:
        raise AssertionError(f"{label}: the floor's total differs from get_total_size_mb's")

    def check(results):
        if "baseline" in results and results["baseline"] != results["list_profiles"]:
            raise AssertionError(f"{label}: the listings of the two builds differ")

    for fn in variants.values():  # warm: the cache, and the first call's imports
        fn()
    t = timing.interleave(variants, rounds, rng, check=check)
    med = {k: timing.median(v) for k, v in t.items()}
    profiles = len(variants["list_profiles"]())
    report.setdefault("shapes", {})[label] = {"entries": entries, "cores": cores, "medians": med}
    table.add(f"listing, {label} ({entries:,} entries, {cores} threads, {rounds} rounds)",
              ", ".join(f"{k} {timing.fmt_time(v)}" for k, v in med.items()))
    r_floor = timing.ratio(t, "list_profiles", "C floor")
    table.add(f"  {label}: list_profiles / C floor", f"{r_floor:.3f}x", "<= 1.1x", r_floor <= 1.1)
    if gdu:
        r_gdu = timing.ratio(t, "list_profiles", "gdu")
        table.add(f"  {label}: list_profiles / gdu", f"{r_gdu:.3f}x", "< 1x", r_gdu < 1)
    else:
        table.add(f"  {label}: gdu", "not installed")
    table.add(f"  {label}: du -sb / list_profiles", f"{timing.ratio(t, 'du -sb', 'list_profiles'):.1f}x")
    if "baseline" in t:
        table.add(f"  {label}: baseline / list_profiles",
                  f"{timing.ratio(t, 'baseline', 'list_profiles'):.2f}x")
    report["shapes"][label]["ratios"] = {k: timing.ratio(t, "list_profiles", k) for k in t}
    return profiles


def per_record(sitenest, baseline, root, profiles, rounds, rng, table, report):
    """What the records cost beside the walk, on the calling thread: the listing on one
    thread less the same build's get_total_size_mb on one thread (the same tree walked, with
    its leftovers swept, and no record), per profile."""
    builds = {"list_profiles": sitenest}
    if baseline is not None:
        builds["baseline"] = baseline
    variants = {}
    for k, m in builds.items():
        manager = m.SitenestManager(str(root))

        def listing(manager=manager):
            with store_bench.Threads(1):
                manager.list_profiles()

        def total(manager=manager):
            with store_bench.Threads(1):
                manager.get_total_size_mb()
        variants[k], variants[k + " total"] = listing, total
    for fn in variants.values():
        fn()
    t = timing.interleave(variants, rounds, rng)
    per = {k: statistics.median((a - b) / profiles for a, b in zip(t[k], t[k + " total"]))
           for k in builds}
    report["per_record"] = per
    table.add(f"records' own cost per profile on the calling thread (the listing on one thread "
              f"less get_total_size_mb on one thread, {profiles:,} small profiles, {rounds} "
              f"rounds)", ", ".join(f"{k} {v * 1e6:.1f} us" for k, v in per.items()))


PEAK_CHILD = store_bench.PEAK_CHILD


def peak(root, rounds, rng, table, report, label, baseline_dir):
    """The rise of the peak resident size over one listing in a fresh interpreter, alone and
    on the usable cores (and the baseline build's on the usable cores)."""
    cores = len(os.sched_getaffinity(0))
    env = paths.child_env()
    envs = {"alone": dict(env, **{THREADS: "1"}), "all": dict(env, **{THREADS: str(cores)})}
    if baseline_dir:
        base = dict(env, PYTHONPATH=os.pathsep.join([baseline_dir, str(paths.HOST_DIR)]))
        envs["baseline"] = dict(base, **{THREADS: str(cores)})
    rises = {k: [] for k in envs}
    peaks = {k: [] for k in envs}

    def child(k):
        def run():
            out = subprocess.run([sys.executable, "-c", PEAK_CHILD, str(root)], env=envs[k],
                                 check=True, capture_output=True, text=True).stdout.split()
            return int(out[1]), int(out[2])
        return run

    def keep(results):
        for k, (before, after) in results.items():
            rises[k].append(after - before)
            peaks[k].append(after)

    timing.interleave({k: child(k) for k in envs}, rounds, rng, check=keep)
    rise = {k: timing.median(v) for k, v in rises.items()}
    diff = timing.median([b - a for a, b in zip(peaks["alone"], peaks["all"])])
    report.setdefault("shape_peaks_kb", {})[label] = (rise, diff)
    figure = (f"the listing's own rise: alone {rise['alone'] / MB:+.2f} MB, {cores} threads "
              f"{rise['all'] / MB:+.2f} MB")
    if "baseline" in rise:
        figure += f", baseline on {cores} threads {rise['baseline'] / MB:+.2f} MB"
    table.add(f"  {label}: peak RSS, fresh process ({rounds} rounds)",
              f"{figure}; {cores} threads against alone {diff / MB:+.2f} MB", "<= +3 MB",
              diff <= 3 * MB)


def run(sitenest, tmp, rounds, rng, table, report):
    baseline_dir = os.environ.get("BENCH_BASELINE")
    baseline = store_bench.load_baseline(baseline_dir) if baseline_dir else None
    if baseline is not None:
        baseline._PRESET_PROFILES_CACHE = {}
    sitenest._PRESET_PROFILES_CACHE = {}
    tmp = pathlib.Path(tmp)
    floor = build_floor(tmp)
    outside = tmp / "shapes-outside"
    fixtures.build_outside(outside)
    for i, (label, profiles, per_profile, small) in enumerate(SHAPES):
        root = tmp / f"shape{i}"
        entries = fixtures.build_store(root, None if small else outside, profiles, per_profile)
        try:
            listed = shape(sitenest, baseline, floor, root, entries, label, rounds, rng, table,
                           report)
            if small:
                per_record(sitenest, baseline, root, listed, rounds, rng, table, report)
                peak(root, max(3, rounds // 2), rng, table, report, label, baseline_dir)
        finally:
            fixtures.remove_store(root)
        print(f"listing, {label} done", flush=True)
