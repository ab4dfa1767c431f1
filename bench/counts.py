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


def _env():
    env = paths.child_env()
    env["PYTHONHASHSEED"] = "0"
    return env


def _strace_calls(route, tree, reps, tmp):
    out = os.path.join(tmp, f"strace-{route}-{reps}")
    subprocess.run(["strace", "-f", "-c", "-o", out, sys.executable, CHILD, route, str(tree),
                    str(reps)], check=True, env=_env(), stdout=subprocess.DEVNULL)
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


def run(fixtures, table, report, routes=("native", "scandir", "rglob")):
    tree, entries = fixtures["medium"]
    have_strace, have_valgrind = shutil.which("strace"), shutil.which("valgrind")
    with tempfile.TemporaryDirectory() as tmp:
        for route in routes:
            if have_strace:
                few = _strace_calls(route, tree, FEW, tmp)
                many = _strace_calls(route, tree, MANY, tmp)
                diff = {k: many.get(k, 0) - few.get(k, 0) for k in set(few) | set(many)}
                per = sum(diff.values()) / ((MANY - FEW) * entries)
                top = sorted(((v, k) for k, v in diff.items() if v > 0), reverse=True)[:5]
                split = ", ".join(f"{k} {v / ((MANY - FEW) * entries):.2f}" for v, k in top)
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
