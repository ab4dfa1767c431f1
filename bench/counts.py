"""Machine-independent counts per entry of the medium tree: system calls (strace -f -c) and
user-space instructions (valgrind's callgrind), for the native walk and the Python routes.
Each figure is (count with 3 walks - count with 1 walk) / (2 * entries), so that start-up and
import are not counted."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

import paths

CHILD = str(paths.BENCH_DIR / "count_child.py")


def _strace_calls(route, tree, reps, tmp):
    out = os.path.join(tmp, f"strace-{route}-{reps}")
    subprocess.run(["strace", "-f", "-c", "-o", out, sys.executable, CHILD, route, str(tree),
                    str(reps)], check=True, env=paths.child_env(), stdout=subprocess.DEVNULL)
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
                   check=True, env=paths.child_env(), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    for line in open(out):
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise RuntimeError("no totals in callgrind output")


def run(fixtures, table, report, routes=("native", "scandir", "rglob")):
    tree, entries = fixtures["medium"]
    have_strace, have_valgrind = shutil.which("strace"), shutil.which("valgrind")
    with tempfile.TemporaryDirectory() as tmp:
        for route in routes:
            if have_strace:
                one = _strace_calls(route, tree, 1, tmp)
                three = _strace_calls(route, tree, 3, tmp)
                diff = {k: three.get(k, 0) - one.get(k, 0) for k in set(one) | set(three)}
                per = sum(diff.values()) / (2 * entries)
                top = sorted(((v, k) for k, v in diff.items() if v > 0), reverse=True)[:5]
                split = ", ".join(f"{k} {v / (2 * entries):.2f}" for v, k in top)
                report[f"syscalls_{route}"] = per
                limit = route == "native"
                table.add(f"system calls per entry, {route} (medium tree)",
                          f"{per:.2f} ({split})", "<= 1.3" if limit else "",
                          per <= 1.3 if limit else None)
            if have_valgrind:
                one = _callgrind_ir(route, tree, 1, tmp)
                three = _callgrind_ir(route, tree, 3, tmp)
                per = (three - one) / (2 * entries)
                report[f"instructions_{route}"] = per
                limit = route == "native"
                table.add(f"user-space instructions per entry, {route} (medium tree)",
                          f"{per:,.0f}", "<= 300" if limit else "",
                          per <= 300 if limit else None)
    if not (have_strace and have_valgrind):
        table.add("counts skipped", "strace or valgrind not found")
