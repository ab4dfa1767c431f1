"""A fleet of watchers started together, simulated: how many fetches reach the remote in the
busiest second, with and without jitter.

The simulation drives the module's real watch_loop coroutines, one per watcher, so that every
wait is the one the real code draws (QUOLVAT_AUTO_DEPLOY_JITTER read by main() as in a
container). Only the clock is simulated: the module's `asyncio` is rebound to one whose sleep
yields its delay to this driver, which resumes each coroutine at its simulated wake-up time,
and `get_remote_head` records the simulated time of each fetch. A check itself takes no
simulated time here (the same for every watcher, so leaving it out neither adds nor removes
spread)."""

import heapq
import os
import statistics
import tempfile
import time
import types

INTERVAL = 180  # the default
HORIZON = 3600  # simulated seconds
FLEET = 1000
JITTERS = ("0", "0.1", "0.25")
ROUNDS = 5  # fleets simulated per jitter: each draws its own waits


class _Sleep:
    """What the rebound asyncio.sleep returns: awaiting it hands its delay to the driver."""

    def __init__(self, delay):
        self.delay = delay

    def __await__(self):
        yield self


class _Done(BaseException):
    """Ends a simulated watcher."""


def _store_settings(shipwarden, repo, jitter):
    """main() reads the opt-in settings; its loop is replaced so that nothing runs."""
    saved_env, saved_loop = dict(os.environ), shipwarden.watch_loop

    async def stand_in(repo, branch, interval):
        return None

    try:
        for k in [k for k in os.environ if k.startswith("QUOLVAT_AUTO_DEPLOY_")]:
            del os.environ[k]
        os.environ.update(QUOLVAT_AUTO_DEPLOY_REPO=repo, QUOLVAT_AUTO_DEPLOY_JITTER=jitter)
        shipwarden.watch_loop = stand_in
        shipwarden.main()
    finally:
        shipwarden.watch_loop = saved_loop
        os.environ.clear()
        os.environ.update(saved_env)


def busiest_second(times):
    """The largest number of the sorted `times` within any window of one second."""
    best, start = 0, 0
    for end, t in enumerate(times):
        while t - times[start] >= 1:
            start += 1
        best = max(best, end - start + 1)
    return best


def simulate(shipwarden, jitter, fleet=FLEET, interval=INTERVAL, horizon=HORIZON):
    """Sorted simulated times of every fetch of `fleet` watchers started at time 0."""
    with tempfile.TemporaryDirectory() as repo:
        os.mkdir(os.path.join(repo, ".git"))
        _store_settings(shipwarden, repo, jitter)
    clock = [0.0]
    fetches = []

    def get_remote_head(repo, branch):
        if clock[0] > horizon:
            raise _Done
        fetches.append(clock[0])
        return "a" * 40

    names = ("asyncio", "log", "get_local_head", "get_remote_head")
    saved = {n: getattr(shipwarden, n) for n in names}
    never = type("NeverRaised", (Exception,), {})
    shipwarden.asyncio = types.SimpleNamespace(sleep=_Sleep, CancelledError=never)
    shipwarden.log = lambda msg: None
    shipwarden.get_local_head = lambda repo: "a" * 40
    shipwarden.get_remote_head = get_remote_head
    try:
        pending = []
        for i in range(fleet):
            coro = shipwarden.watch_loop("/app", "main", interval)
            pending.append((coro.send(None).delay, i, coro))
        heapq.heapify(pending)
        while pending:
            clock[0], i, coro = heapq.heappop(pending)
            try:
                wait = coro.send(None)
            except _Done:
                continue
            heapq.heappush(pending, (clock[0] + wait.delay, i, coro))
    finally:
        for n, v in saved.items():
            setattr(shipwarden, n, v)
        with tempfile.TemporaryDirectory() as repo:
            os.mkdir(os.path.join(repo, ".git"))
            _store_settings(shipwarden, repo, "0")
    return sorted(fetches)


def run(shipwarden, table, report):
    t0 = time.monotonic()
    shown = []
    for jitter in JITTERS:
        peaks = sorted(busiest_second(simulate(shipwarden, jitter)) for _ in range(ROUNDS))
        report[f"fleet_busiest_second_jitter_{jitter}"] = peaks
        median = statistics.median(peaks)
        spread = f" ({peaks[0]}-{peaks[-1]})" if peaks[0] != peaks[-1] else ""
        shown.append(f"jitter {jitter}: {median:g}{spread}")
    elapsed = time.monotonic() - t0
    table.add(f"fetches in the busiest second, {FLEET:,} watchers started together "
              f"(interval {INTERVAL} s, {HORIZON // 60} simulated minutes, median of {ROUNDS})",
              "; ".join(shown) + f" ({elapsed:.1f} s to simulate)")
