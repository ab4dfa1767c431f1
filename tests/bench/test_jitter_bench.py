"""The fleet simulation of `make bench`: its busiest-second count, and that it drives the real
loop (a fleet without jitter fetches all at once, one with jitter spreads within its range)."""

import pathlib
import sys

import pytest

import shipwarden

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))

import jitter_bench  # noqa: E402


@pytest.mark.parametrize("times, busiest", [
    ([], 0), ([5.0], 1), ([0.0, 0.5, 0.99, 1.0], 3), ([0.0, 1.0, 2.0], 1),
    ([0.9, 1.1, 1.2, 2.05], 3),
])
def test_busiest_second_counts_any_window_of_one_second(times, busiest):
    assert jitter_bench.busiest_second(times) == busiest


def test_the_simulated_fleet_runs_the_real_waits():
    still = jitter_bench.simulate(shipwarden, "0", fleet=50, interval=10, horizon=30)
    assert still == sorted([10.0, 20.0, 30.0] * 50)
    spread = jitter_bench.simulate(shipwarden, "0.5", fleet=50, interval=10, horizon=30)
    first = spread[:50]
    assert all(5 <= t <= 15 for t in first) and len(set(first)) == 50
    assert jitter_bench.busiest_second(spread) < 50
