"""Jitter (QUOLVAT_AUTO_DEPLOY_JITTER=j): every wait, the cycle's and the back-off's, is drawn
uniformly from interval * (1 - j) to interval * (1 + j). The loop's sleeps are recorded through
the module's `asyncio`, as the watch-loop tests do."""

import asyncio
import statistics
import types

import pytest

import shipwarden

REAL_SLEEP = asyncio.sleep


class Stop(BaseException):
    """Ends a run once its cycles are used up."""


@pytest.fixture
def waits(monkeypatch):
    """waits(interval, cycles): the delays of a run, each as ("cycle" | "backoff", seconds);
    every seventh check fails, so that back-off waits are among them."""

    def run(interval, cycles):
        delays, checks = [], []
        after_error = []

        def sleep(delay):
            delays.append(("backoff" if after_error else "cycle", delay))
            after_error.clear()
            return REAL_SLEEP(0)

        def log(msg):
            if msg.startswith("Watcher error"):
                after_error.append(1)

        def get_remote_head(repo, branch):
            checks.append(1)
            if len(checks) > cycles:
                raise Stop
            if len(checks) % 7 == 0:
                raise ValueError("unreachable")
            return "a" * 40

        monkeypatch.setattr(shipwarden, "log", log)
        monkeypatch.setattr(shipwarden, "get_local_head", lambda repo: "a" * 40)
        monkeypatch.setattr(shipwarden, "get_remote_head", get_remote_head)
        monkeypatch.setattr(shipwarden, "asyncio", types.SimpleNamespace(
            sleep=sleep, CancelledError=asyncio.CancelledError))
        with pytest.raises(Stop):
            asyncio.run(shipwarden.watch_loop("/srv/app", "main", interval))
        return delays

    return run


@pytest.mark.parametrize("jitter, interval", [("0.25", 100), ("1", 10), ("0.05", 180)])
def test_waits_are_drawn_over_the_whole_range(opt_in, waits, jitter, interval):
    opt_in(QUOLVAT_AUTO_DEPLOY_JITTER=jitter)
    j = float(jitter)
    low, high = interval * (1 - j), interval * (1 + j)
    delays = waits(interval, 1400)
    for kind in ("cycle", "backoff"):
        drawn = [d for k, d in delays if k == kind]
        assert len(drawn) > 150 and len(set(drawn)) == len(drawn), kind
        assert all(low <= d <= high for d in drawn), kind
        # Spread over the range, not bunched: the ends are reached, the middle is the mean.
        near = (high - low) * 0.1
        assert min(drawn) < low + near and max(drawn) > high - near, kind
        assert abs(statistics.fmean(drawn) - interval) < (high - low) * 0.15, kind


def test_no_jitter_waits_the_interval_itself(opt_in, waits):
    opt_in(QUOLVAT_AUTO_DEPLOY_JITTER="0")
    assert {(type(d), d) for _, d in waits(42, 20)} == {(int, 42)}
