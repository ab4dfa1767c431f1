"""Interleaved rounds and the table they print.

Each round runs every variant once, in a fresh random order, so that drift of a shared,
noisy machine spreads over all variants alike; a variant's figure is the median of its
rounds, and a comparison is the median of the per-round ratios."""

import statistics
import time


def interleave(variants, rounds, rng, check=None):
    """variants: name -> zero-argument callable. Returns name -> list of seconds. Every
    round's results are handed to check(name -> result) when given."""
    times = {name: [] for name in variants}
    names = list(variants)
    for _ in range(rounds):
        rng.shuffle(names)
        results = {}
        for name in names:
            fn = variants[name]
            t0 = time.perf_counter()
            results[name] = fn()
            times[name].append(time.perf_counter() - t0)
        if check:
            check(results)
    return times


def median(xs):
    return statistics.median(xs)


def ratio(times, slow, fast):
    """Median of the per-round ratios slow / fast."""
    return statistics.median(a / b for a, b in zip(times[slow], times[fast]))


def fmt_time(seconds):
    if seconds >= 1:
        return f"{seconds:.3f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.1f} us"


class Table:
    """Rows of (what, value, target, verdict), printed with aligned columns."""

    def __init__(self):
        self.rows = []

    def add(self, what, value, target="", ok=None):
        verdict = "" if ok is None else ("ok" if ok else "MISSED")
        self.rows.append((what, value, target, verdict))

    def render(self):
        head = ("measure", "figure", "target", "")
        rows = [head] + self.rows
        widths = [max(len(r[i]) for r in rows) for i in range(4)]
        lines = []
        for i, r in enumerate(rows):
            lines.append("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
            if i == 0:
                lines.append("  ".join("-" * w for w in widths))
        return "\n".join(lines)
