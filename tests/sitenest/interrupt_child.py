"""Child of the interrupt tests: builds a store whose walk is slow (every entry a link at the
head of a long chain of links, which each stat follows), then runs each case given as
OPERATION:THREADS:SIGNAL, first whole and then with the signal sent to this process part-way
through, and prints one JSON object per case.

    interrupt_child.py WORKDIR CASE...

SIGINT meets the interpreter's own handler (KeyboardInterrupt); SIGUSR1 a handler of ours
that raises LookupError."""

import json
import os
import pathlib
import signal
import sys
import threading
import time

import core.sitenest as sitenest

# When the signal goes off, after the operation has started.
DELAY = 0.15


def build(work):
    """Ten profiles of 400 links each, and a big one of 10,000; each link heads a chain of
    15 more, each naming the next by a path 120 directories deep: a stat of one entry
    resolves some two thousand path components. (Past twenty hops this kernel sometimes
    gives up early with ELOOP, which would make the walk's time vary.)"""
    deep = work.joinpath("chain", *["d"] * 120)
    deep.mkdir(parents=True)
    (deep / "f").write_bytes(b"x")
    prev = deep / "f"
    for i in range(15):
        os.symlink(prev, deep / f"l{i}")
        prev = deep / f"l{i}"
    store = work / "store"
    for name, n in [(f"p{i}", 400) for i in range(10)] + [("big", 10_000)]:
        prof = store / name
        prof.mkdir(parents=True)
        for j in range(n):
            os.symlink(prev, prof / f"e{j}")
    return store


class Raised(LookupError):
    pass


def handler(signum, frame):
    raise Raised("raised by the handler")


def tasks():
    return len(os.listdir("/proc/self/task"))


def run_case(store, spec):
    op, threads, sig = spec.split(":")
    os.environ["QUOLVAT_SITENEST_WALK_THREADS"] = threads
    manager = sitenest.SitenestManager(str(store))
    run = {"listing": manager.list_profiles,
           "size": sitenest.Sitenest("big", store).get_size_mb,
           "total": manager.get_total_size_mb}[op]
    t0 = time.perf_counter()
    run()
    whole = time.perf_counter() - t0

    before = tasks()
    at_signal = []

    def fire():
        at_signal.append(tasks())
        os.kill(os.getpid(), getattr(signal, sig))

    timer = threading.Timer(DELAY, fire)
    result = "returned"
    t0 = time.perf_counter()
    timer.start()
    try:
        run()
    except KeyboardInterrupt:
        result = "KeyboardInterrupt"
    except Raised:
        result = "LookupError"
    stopped = time.perf_counter() - t0
    timer.join()
    return {"case": spec, "result": result, "whole": whole, "stopped": stopped,
            "threads_before": before, "threads_at_signal": at_signal[0],
            "threads_after": tasks()}


if __name__ == "__main__":
    signal.signal(signal.SIGUSR1, handler)
    sitenest._PRESET_PROFILES_CACHE = {}
    store = build(pathlib.Path(sys.argv[1]))
    for spec in sys.argv[2:]:
        print(json.dumps(run_case(store, spec)), flush=True)
