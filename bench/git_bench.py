"""The watcher's git runner and its idle cycle against bare launches of the same git
commands, with the same arguments, from the same process."""

import contextlib
import io
import subprocess
import types

import timing

BARE = dict(capture_output=True, text=True, stdin=subprocess.DEVNULL)


def _bare(args, cwd, timeout=60):
    done = subprocess.run(["git", *args], cwd=cwd, timeout=timeout, **BARE)
    return (done.returncode, done.stdout or "", done.stderr or "")


def run_git(shipwarden, work, rounds, rng, table, report):
    def check(results):
        if results["run_git"] != results["bare"] or results["bare"][0] != 0:
            raise AssertionError(f"run_git and the bare launch differ: {results}")

    t = timing.interleave(
        {"run_git": lambda: shipwarden.run_git(["rev-parse", "HEAD"], work),
         "bare": lambda: _bare(["rev-parse", "HEAD"], work)},
        rounds, rng, check=check)
    overhead = timing.median([a - b for a, b in zip(t["run_git"], t["bare"])])
    r = timing.ratio(t, "run_git", "bare")
    report["run_git"] = (timing.median(t["run_git"]), timing.median(t["bare"]), overhead, r)
    table.add(f"run_git(['rev-parse', 'HEAD']) vs bare subprocess.run ({rounds} rounds)",
              f"{timing.fmt_time(timing.median(t['run_git']))} vs "
              f"{timing.fmt_time(timing.median(t['bare']))}: overhead "
              f"{overhead * 1e6:+.0f} us per call, ratio {r:.3f}")


class _Done:
    """A child that has already ended, as the stand-in Popen returns it."""

    returncode, pid, stdout, stderr = 0, None, None, None

    def communicate(self, timeout=None):
        return "abc\n", ""


def runner_cost(shipwarden, rounds, rng, table, report, calls=20_000):
    """The runner's own work per call, with the module's `subprocess` bound to a stand-in
    whose Popen() returns a finished child at once, against calling that stand-in directly."""
    fake = types.SimpleNamespace(Popen=lambda argv, **kw: _Done(), DEVNULL=subprocess.DEVNULL,
                                 PIPE=subprocess.PIPE, TimeoutExpired=subprocess.TimeoutExpired)
    args = ["rev-parse", "HEAD"]

    def via_module():
        for _ in range(calls):
            shipwarden.run_git(args, "/")

    def direct():
        for _ in range(calls):
            p = fake.Popen(["git", *args], cwd="/", stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           process_group=0)
            out, err = p.communicate(timeout=60)
            (p.returncode, out or "", err or "")

    real = shipwarden.subprocess
    shipwarden.subprocess = fake
    try:
        t = timing.interleave({"module": via_module, "direct": direct}, rounds, rng)
    finally:
        shipwarden.subprocess = real
    per_call = timing.median(t["module"]) / calls
    per_direct = timing.median(t["direct"]) / calls
    report["runner_cost"] = (per_call, per_direct)
    table.add("  run_git's own work per call (subprocess stubbed)",
              f"{per_call * 1e9:.0f} ns, against {per_direct * 1e9:.0f} ns for the same calls "
              "made directly in Python")


def cycle(shipwarden, work, rounds, rng, table, report):
    """One idle cycle of watch_loop with interval 0 (fetch, rev-parse of the remote branch,
    rev-parse HEAD, two log lines) is one send() into the coroutine: asyncio.sleep(0) yields
    once and needs no event loop, so nothing but the module's own code is timed."""
    out = io.StringIO()
    coro = shipwarden.watch_loop(work, "main", 0)
    with contextlib.redirect_stdout(out):
        coro.send(None)  # start-up lines and the first (empty) wait

        def watch():
            coro.send(None)

        def bare():
            _bare(["fetch", "origin", "main", "--tags"], work, timeout=120)
            _bare(["rev-parse", "origin/main"], work)
            _bare(["rev-parse", "HEAD"], work)

        t = timing.interleave({"watch cycle": watch, "bare git": bare}, rounds, rng)
        coro.close()
    idle = out.getvalue().count("No new commits (HEAD=")
    if idle != rounds:
        raise AssertionError(f"expected {rounds} idle cycles, the log shows:\n{out.getvalue()}")
    r = timing.ratio(t, "watch cycle", "bare git")
    overhead = timing.median([a - b for a, b in zip(t["watch cycle"], t["bare git"])])
    report["cycle"] = (timing.median(t["watch cycle"]), timing.median(t["bare git"]), r)
    table.add(f"idle watch cycle vs the same 3 git commands bare ({rounds} rounds)",
              f"{timing.fmt_time(timing.median(t['watch cycle']))} vs "
              f"{timing.fmt_time(timing.median(t['bare git']))}: {overhead * 1e6:+.0f} us")
    table.add("  watch cycle / bare", f"{r:.3f}", "<= 1.10", r <= 1.10)


def run(shipwarden, work, rounds, rng, table, report):
    run_git(shipwarden, work, rounds * 6, rng, table, report)
    runner_cost(shipwarden, rounds, rng, table, report)
    cycle(shipwarden, work, rounds * 4, rng, table, report)
