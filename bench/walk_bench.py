"""The profile store's size walk: the native route against pathlib's route and an os.scandir
walk on each tree, the manager's listing and total on the 50-profile root, and a second
thread making progress while the native walk runs. "native" is the walk on one thread;
"native, N threads" the same walk on the pool of all usable cores."""

import os
import threading
import time

import routes
import timing
from store_bench import Threads

MB = 1048576


def _bytes(mb):
    # The figures are a byte total divided by 2**20, which a float holds exactly.
    return int(mb * MB)


def _same(results):
    values = set(results.values())
    if len(values) != 1:
        raise AssertionError(f"variants disagree: {results}")


def _threads(n, fn):
    def run():
        with Threads(n):
            return fn()
    return run


def trees(sitenest, fixtures, rounds, rng, table, report):
    cores = len(os.sched_getaffinity(0))
    pool = f"native, {cores} threads"
    for size, n_rounds in (("small", rounds * 4), ("medium", rounds * 2), ("large", rounds)):
        prof, entries = fixtures[size]
        rec = sitenest.Sitenest(prof.name, prof.parent)

        def module_python(rec=rec):
            with routes.PythonRoute():
                return _bytes(rec.get_size_mb())

        variants = {
            "native": _threads(1, lambda rec=rec: _bytes(rec.get_size_mb())),
            pool: _threads(cores, lambda rec=rec: _bytes(rec.get_size_mb())),
            "rglob": lambda prof=prof: routes.rglob_total(prof),
            "scandir": lambda prof=prof: routes.scandir_total(prof),
            "module python route": module_python,
        }
        t = timing.interleave(variants, n_rounds, rng, check=_same)
        total = _bytes(rec.get_size_mb())
        report[f"walk_{size}"] = {k: timing.median(v) for k, v in t.items()}
        med = {k: timing.fmt_time(timing.median(v)) for k, v in t.items()}
        r_rglob = timing.ratio(t, "rglob", "native")
        r_scan = timing.ratio(t, "scandir", "native")
        r_pool = timing.ratio(t, "native", pool)
        per_entry = timing.median(t["native"]) / entries * 1e9
        table.add(f"get_size_mb {size} ({entries} entries, {total} bytes, {n_rounds} rounds)",
                  f"native {med['native']} ({per_entry:.0f} ns/entry), {cores} threads "
                  f"{med[pool]}, rglob {med['rglob']}, scandir {med['scandir']}, module Python "
                  f"route {med['module python route']}")
        table.add(f"  {size}: native / {cores} threads", f"{r_pool:.2f}x")
        target = size == "medium"
        table.add(f"  {size}: rglob / native", f"{r_rglob:.2f}x", ">= 3.2x" if target else "",
                  r_rglob >= 3.2 if target else None)
        table.add(f"  {size}: scandir / native", f"{r_scan:.2f}x", ">= 1.35x" if target else "",
                  r_scan >= 1.35 if target else None)
        report[f"ratio_{size}"] = (r_rglob, r_scan)


def root(sitenest, fixtures, rounds, rng, table, report):
    root_dir, entries = fixtures["root50"]
    manager = sitenest.SitenestManager(str(root_dir))
    cores = len(os.sched_getaffinity(0))

    def listing():
        return tuple((d["name"], d["size_mb"]) for d in manager.list_profiles())

    def listing_python():
        with routes.PythonRoute():
            return listing()

    def total():
        return _bytes(manager.get_total_size_mb())

    def total_python():
        with routes.PythonRoute():
            return total()

    def check(results):
        if len({results[k] for k in results if k.startswith("list")}) != 1:
            raise AssertionError("listings differ between the routes")
        if len({results[k] for k in results if k.startswith("total")}) != 1:
            raise AssertionError(f"totals differ: {results}")

    variants = {"list native": _threads(1, listing), "list pool": _threads(cores, listing),
                "list python": listing_python, "total native": _threads(1, total),
                "total pool": _threads(cores, total), "total python": total_python}
    t = timing.interleave(variants, rounds, rng, check=check)
    n = len(listing())
    med = {k: timing.fmt_time(timing.median(v)) for k, v in t.items()}
    r_list = timing.ratio(t, "list python", "list native")
    r_total = timing.ratio(t, "total python", "total native")
    report["root"] = {k: timing.median(v) for k, v in t.items()}
    table.add(f"list_profiles, 50-profile root ({n} listed, {entries} entries, {rounds} rounds)",
              f"native {med['list native']}, {cores} threads {med['list pool']}, Python route "
              f"{med['list python']}")
    table.add("  list_profiles: Python route / native", f"{r_list:.2f}x", ">= 3x", r_list >= 3)
    table.add(f"  list_profiles: native / {cores} threads",
              f"{timing.ratio(t, 'list native', 'list pool'):.2f}x")
    table.add(f"get_total_size_mb, same root ({total()} bytes)",
              f"native {med['total native']}, {cores} threads {med['total pool']}, Python route "
              f"{med['total python']}")
    table.add("  get_total_size_mb: Python route / native", f"{r_total:.2f}x", ">= 3x",
              r_total >= 3)
    table.add(f"  get_total_size_mb: native / {cores} threads",
              f"{timing.ratio(t, 'total native', 'total pool'):.2f}x")


class _Spinner:
    """A thread counting in pure Python; its count only grows while it holds the GIL."""

    def __init__(self):
        self.count = 0
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        n = 0
        while not self.stop:
            for _ in range(1000):
                n += 1
            self.count = n

    def __enter__(self):
        self.thread.start()
        time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


def gil(sitenest, fixtures, rounds, rng, table, report):
    """Rate of the spinner while the main thread sleeps and while it runs the native total of
    the root (alone, which takes the GIL back every 20 ms to run signal handlers, and on the
    pool, whose coordinating thread does), as a fraction of the sleeping rate; and what the
    spinner does to the Python route, once, on the small tree."""
    root_dir, _ = fixtures["root50"]
    manager = sitenest.SitenestManager(str(root_dir))
    cores = len(os.sched_getaffinity(0))
    small, _ = fixtures["small"]
    rec = sitenest.Sitenest(small.name, small.parent)

    def python_small():
        with routes.PythonRoute():
            return rec.get_size_mb()

    python_alone = timing.median(timing.interleave({"p": python_small}, rounds, rng)["p"])
    for threads in (1, cores):
        native = _threads(threads, manager.get_total_size_mb)
        native_alone = timing.median(timing.interleave({"n": native}, rounds, rng)["n"])
        work = {"sleep": lambda: time.sleep(native_alone), "native": native}
        rates = {k: [] for k in work}
        walk_times = []
        with _Spinner() as s:
            for _ in range(rounds):
                order = list(work)
                rng.shuffle(order)
                for k in order:
                    c0, t0 = s.count, time.perf_counter()
                    work[k]()
                    dt = time.perf_counter() - t0
                    rates[k].append((s.count - c0) / dt)
                    if k == "native":
                        walk_times.append(dt)
            if threads == 1:
                # The Python route hands the GIL over at every system call and waits up to a
                # switch interval to get it back from the spinner: once is enough to show it.
                t0 = time.perf_counter()
                python_small()
                python_busy = time.perf_counter() - t0
        base = timing.median(rates["sleep"])
        f_native = timing.median(rates["native"]) / base
        slowdown = timing.median(walk_times) / native_alone
        report[f"gil_{threads}"] = (f_native, slowdown)
        table.add(f"GIL: a second thread counting during get_total_size_mb of the root, "
                  f"{threads} thread{'s' if threads > 1 else ''} ({rounds} rounds)",
                  f"{f_native:.0%} of its rate while the main thread sleeps; the walk takes "
                  f"{slowdown:.2f}x its time alone", "progress during the walk", f_native > 0.5)
    report["gil_python"] = python_busy / python_alone
    table.add("  the Python route with the same thread running (small tree, once)",
              f"{timing.fmt_time(python_busy)} against {timing.fmt_time(python_alone)} alone "
              f"({python_busy / python_alone:.0f}x)")


def run(sitenest, fixtures, rounds, rng, table, report):
    trees(sitenest, fixtures, rounds, rng, table, report)
    root(sitenest, fixtures, max(3, rounds // 2), rng, table, report)
    gil(sitenest, fixtures, max(3, rounds // 2), rng, table, report)
