"""Resident size of an idle watcher (shipwarden.main with a long interval, the loop asleep)
against a bare interpreter that imported the same standard modules and sleeps in asyncio;
and the resident size over many idle cycles with interval 0."""

import json
import signal
import subprocess
import sys
import time

import paths
import timing

BARE = ("import asyncio, os, os.path, pathlib, subprocess, sys, time\n"
        "async def main():\n"
        "    print('ready', flush=True)\n"
        "    await asyncio.sleep(3600)\n"
        "asyncio.run(main())\n")


def _rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def _settled_rss(argv, env, ready):
    """Starts argv, waits for a line containing `ready` and a moment more, reads the RSS."""
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while ready not in p.stdout.readline():
            if p.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{argv} did not come up")
        time.sleep(0.3)
        return _rss_kb(p.pid)
    finally:
        p.send_signal(signal.SIGKILL)
        p.wait()
        p.stdout.close()


def idle(work, rounds, rng, table, report):
    env = paths.child_env()
    env.update(QUOLVAT_AUTO_DEPLOY_REPO=work, QUOLVAT_AUTO_DEPLOY_BRANCH="main",
               QUOLVAT_AUTO_DEPLOY_INTERVAL="3600")
    env.pop("QUOLVAT_AUTO_DEPLOY_DISABLE", None)
    env.pop("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN", None)
    watcher = [sys.executable, "-c", "import shipwarden; shipwarden.main()"]
    bare = [sys.executable, "-c", BARE]
    results = {"watcher": [], "bare": []}

    def keep(res):
        for k, v in res.items():
            results[k].append(v)

    timing.interleave({"watcher": lambda: _settled_rss(watcher, env, "Current HEAD: "),
                       "bare": lambda: _settled_rss(bare, env, "ready")},
                      rounds, rng, check=keep)
    w, b = timing.median(results["watcher"]), timing.median(results["bare"])
    diff = timing.median([x - y for x, y in zip(results["watcher"], results["bare"])])
    report["rss_idle"] = (w, b, diff)
    table.add(f"RSS, idle watcher vs bare asyncio sleeper ({rounds} rounds)",
              f"{w / 1024:.1f} MB vs {b / 1024:.1f} MB: +{diff / 1024:.2f} MB", "<= +5 MB",
              diff <= 5 * 1024)


def cycles(work, n, table, report):
    out = subprocess.run([sys.executable, str(paths.BENCH_DIR / "rss_cycles.py"), work, str(n),
                          "20"], env=paths.child_env(), check=True, capture_output=True,
                         text=True).stdout
    figures = json.loads(out)
    samples = figures["samples"]
    # The first tenth warms up (allocator arenas, caches of the interpreter); growth is
    # judged from there to the end.
    warm = [kb for c, kb in samples if c >= n // 10]
    growth = warm[-1] - warm[0]
    spread = max(warm) - min(warm)
    report["rss_cycles"] = (n, samples, figures["after_cancel"], growth, spread)
    table.add(f"RSS over {n} idle cycles, interval 0, local remote",
              f"{warm[0] / 1024:.1f} MB after {n // 10} cycles, {warm[-1] / 1024:.1f} MB at the "
              f"last sample ({growth:+d} kB; spread {spread} kB)", "flat (< 256 kB growth)",
              growth < 256)


def run(work, rounds, rng, table, report, n_cycles):
    idle(work, rounds, rng, table, report)
    cycles(work, n_cycles, table, report)


