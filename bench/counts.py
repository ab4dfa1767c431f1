"""Machine-independent counts per entry of the medium tree: system calls (strace -f -c) and
user-space instructions (valgrind's callgrind), for the native walk and the Python routes.
Each figure is (count with 5 walks - count with 1 walk) / (4 * entries), so that start-up and
import are not counted; the children run with a fixed hash seed, so that start-up costs the
same in both."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

import paths

CHILD = str(paths.BENCH_DIR / "count_child.py")
FEW, MANY = 1, 5


def _env(threads=1):
    env = paths.child_env()
    env["PYTHONHASHSEED"] = "0"
    env["QUOLVAT_SITENEST_WALK_THREADS"] = str(threads)
    return env


def _strace_calls(route, tree, reps, tmp, threads=1):
    out = os.path.join(tmp, f"strace-{route}-{threads}-{reps}")
    subprocess.run(["strace", "-f", "-c", "-o", out, sys.executable, CHILD, route, str(tree),
                    str(reps)], check=True, env=_env(threads), stdout=subprocess.DEVNULL)
    calls = {}
    for line in open(out):
        f = line.split()
        # "% time  seconds  usecs/call  calls  [errors]  syscall"
        if len(f) >= 5 and re.fullmatch(r"[\d.]+", f[0]) and f[-1] != "total":
            calls[f[-1]] = int(f[3])
    return calls


def _callgrind_ir(route, tree, reps, tmp):
    out = os.path.join(tmp, f"callgrind-{route}-{reps}")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                    sys.executable, CHILD, route, str(tree), str(reps)],
                   check=True, env=_env(), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    for line in open(out):
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise RuntimeError("no totals in callgrind output")


def _per_entry(few, many, entries, reps):
    diff = {k: many.get(k, 0) - few.get(k, 0) for k in set(few) | set(many)}
    per = sum(diff.values()) / (reps * entries)
    top = sorted(((v, k) for k, v in diff.items() if v > 0), reverse=True)[:5]
    return per, ", ".join(f"{k} {v / (reps * entries):.3f}" for v, k in top)


def listing(fixtures, table, report, threads=4):
    """System calls per entry of list_profiles over the 50-profile root, alone and on a pool
    (threads, their start and their hand-overs included): one listing against two."""
    root, entries = fixtures["root50"]
    if not shutil.which("strace"):
        return
    with tempfile.TemporaryDirectory() as tmp:
        for n in (1, threads):
            few = _strace_calls("list", root, 1, tmp, n)
            many = _strace_calls("list", root, 2, tmp, n)
            per, split = _per_entry(few, many, entries, 1)
            report[f"syscalls_list_{n}"] = per
            table.add(f"system calls per entry, list_profiles on {n} thread{'s' if n > 1 else ''}"
                      f" (50-profile root)", f"{per:.3f} ({split})",
                      "<= 1.15" if n > 1 else "", per <= 1.15 if n > 1 else None)


def run(fixtures, table, report, routes=("native", "scandir", "rglob")):
    listing(fixtures, table, report)
    tree, entries = fixtures["medium"]
    have_strace, have_valgrind = shutil.which("strace"), shutil.which("valgrind")
    with tempfile.TemporaryDirectory() as tmp:
        for route in routes:
            if have_strace:
                few = _strace_calls(route, tree, FEW, tmp)
                many = _strace_calls(route, tree, MANY, tmp)
                per, split = _per_entry(few, many, entries, MANY - FEW)
                report[f"syscalls_{route}"] = per
                limit = route == "native"
                table.add(f"system calls per entry, {route} (medium tree)",
                          f"{per:.2f} ({split})", "<= 1.3" if limit else "",
                          per <= 1.3 if limit else None)
            if have_valgrind:
                few = _callgrind_ir(route, tree, FEW, tmp)
                many = _callgrind_ir(route, tree, MANY, tmp)
                per = (many - few) / ((MANY - FEW) * entries)
                report[f"instructions_{route}"] = per
                limit = route == "native"
                table.add(f"user-space instructions per entry, {route} (medium tree)",
                          f"{per:,.0f}", "<= 300" if limit else "",
                          per <= 300 if limit else None)
    if not (have_strace and have_valgrind):
        table.add("counts skipped", "strace or valgrind not found")
