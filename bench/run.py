"""`make bench`: builds the fixtures, then measures both modules side by side and prints one
table of medians and median per-round ratios, with the machine's core count and the rounds.

    python bench/run.py [--rounds N] [--cycles N] [--no-counts] [--no-store] [--no-shapes]
                        [--seed N] [--json FILE]

Every comparison runs its variants interleaved (each round runs each variant once, in a
random order). The byte totals of all size-walk variants are checked to be identical."""

import argparse
import json
import os
import pathlib
import platform
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import paths  # noqa: E402

paths.setup()

import core.sitenest  # noqa: E402
import shipwarden  # noqa: E402

import counts  # noqa: E402
import fixtures  # noqa: E402
import git_bench  # noqa: E402
import gitrepo  # noqa: E402
import http_bench  # noqa: E402
import import_bench  # noqa: E402
import jitter_bench  # noqa: E402
import listing_bench  # noqa: E402
import memory_bench  # noqa: E402
import store_bench  # noqa: E402
import timing  # noqa: E402
import walk_bench  # noqa: E402


def syscall_cost(table, report, n=20_000):
    """What one stat and one trivial system call cost here, through os from Python, as the
    scale against which the walks' figures can be read."""
    fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        def stat():
            for _ in range(n):
                os.stat("tmp", dir_fd=fd)

        def null():
            for _ in range(n):
                os.getppid()

        t = timing.interleave({"stat": stat, "null": null}, 5, random.Random(0))
    finally:
        os.close(fd)
    s, z = timing.median(t["stat"]) / n, timing.median(t["null"]) / n
    report["syscall_cost"] = (s, z)
    table.add("scale: one os.stat / one os.getppid from Python, here",
              f"{s * 1e6:.2f} us / {z * 1e6:.2f} us")


def large_store(tmp, args, rng, table, report):
    t0 = time.monotonic()
    root = tmp / "store"
    try:
        entries = fixtures.build_store(root, tmp / "trees" / "outside", seed=args.seed)
        print(f"large store: {entries} entries ({time.monotonic() - t0:.1f} s)", flush=True)
        store_bench.run(core.sitenest, (root, entries), max(3, args.rounds // 2), rng, table,
                        report)
    finally:
        if root.exists():
            fixtures.remove_store(root)
    print(f"large store done ({time.monotonic() - t0:.0f} s)", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_ROUNDS", 6)),
                    help="base number of rounds (cheap comparisons run a multiple of it)")
    ap.add_argument("--cycles", type=int, default=int(os.environ.get("BENCH_CYCLES", 3000)),
                    help="idle watch cycles for the flat-RSS check (10000 for the full run)")
    ap.add_argument("--no-counts", action="store_true",
                    help="leave out the strace and callgrind counts (about a minute)")
    ap.add_argument("--no-store", action="store_true",
                    help="leave out the large store (a million entries, about 1 GB of disk "
                         "for its metadata)")
    ap.add_argument("--no-shapes", action="store_true",
                    help="leave out the listing against the C floor, gdu and du on the three "
                         "store shapes (about 1.6 million entries in all, one shape at a time)")
    ap.add_argument("--http-idle", type=int, default=int(os.environ.get("BENCH_HTTP_IDLE", 60)),
                    help="seconds of the idle watchers compared with and without the listener")
    ap.add_argument("--seed", type=int, default=20260131)
    ap.add_argument("--json", help="also write the raw figures to this file")
    args = ap.parse_args()

    started = time.monotonic()
    rng = random.Random(args.seed)
    table = timing.Table()
    report = {}
    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0))
    print(f"cores: {cores} on the machine, {usable} usable by this process; "
          f"{platform.python_implementation()} {platform.python_version()}; base rounds "
          f"{args.rounds}, seed {args.seed}", flush=True)

    with tempfile.TemporaryDirectory(prefix="quolvat-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        t0 = time.monotonic()
        fx = fixtures.build_all(tmp / "trees", seed=args.seed)
        print(f"fixtures: {', '.join(f'{k} {n} entries' for k, (_, n) in fx.items())} "
              f"({time.monotonic() - t0:.1f} s)", flush=True)
        syscall_cost(table, report)
        walk_bench.run(core.sitenest, fx, args.rounds, rng, table, report)
        print("size walk done", flush=True)
        store_bench.save_cost(core.sitenest, tmp, args.rounds * 5, rng, table, report)
        print("save_cookies done", flush=True)
        if not args.no_store:
            large_store(tmp, args, rng, table, report)
        if not args.no_shapes:
            listing_bench.run(core.sitenest, tmp, args.rounds + 1, rng, table, report)
        work = gitrepo.make(tmp / "git")
        git_bench.run(shipwarden, work, args.rounds, rng, table, report)
        print("git runner done", flush=True)
        http_bench.run(tmp / "http", work, args.rounds, table, report, args.http_idle)
        print("HTTP listener done", flush=True)
        import_bench.run(args.rounds * 3, rng, table, report)
        print("import done", flush=True)
        memory_bench.run(work, max(3, args.rounds // 2 + 2), rng, table, report, args.cycles)
        print("memory done", flush=True)
        jitter_bench.run(shipwarden, table, report)
        print("fleet simulation done", flush=True)
        if not args.no_counts:
            counts.run(fx, table, report)
            print("counts done", flush=True)

    print()
    print(table.render())
    missed = [r[0].strip() for r in table.rows if r[3] == "MISSED"]
    print()
    print(f"{len(missed)} target(s) missed" + (": " + "; ".join(missed) if missed else ""))
    print(f"whole run {time.monotonic() - started:.0f} s on {usable} usable cores")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2, default=str)


if __name__ == "__main__":
    main()
