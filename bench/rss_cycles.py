"""Child of memory_bench.py: runs watch_loop with interval 0 on a real event loop against a
working copy whose remote is local, for a given number of idle cycles, and prints the
resident size (kB) sampled along the way as JSON: {"samples": [[cycles, rss_kb], ...],
"after_cancel": rss_kb}; the last figure is taken after the task's cancellation has been
handled, which allocates once, and is not one of the cycles'."""

import asyncio
import json
import sys

import paths

paths.setup()

import shipwarden  # noqa: E402


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class CycleCounter:
    """Stands in for standard output: counts the cycles by their first log line."""

    def __init__(self):
        self.cycles = 0

    def write(self, text):
        if "Checking for updates..." in text:
            self.cycles += 1
        return len(text)

    def flush(self):
        pass


async def main(work, cycles, samples):
    counter = CycleCounter()
    real_stdout, sys.stdout = sys.stdout, counter
    task = asyncio.create_task(shipwarden.watch_loop(work, "main", 0))
    every = max(1, cycles // samples)
    out = []
    try:
        while counter.cycles < cycles:
            await asyncio.sleep(0)
            if counter.cycles >= len(out) * every:
                out.append([counter.cycles, rss_kb()])
        task.cancel()
        await task
    finally:
        sys.stdout = real_stdout
    print(json.dumps({"samples": out, "after_cancel": rss_kb()}))


asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
