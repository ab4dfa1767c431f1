"""The size walk on a pool of threads: the figures, the order of calls, logs and errors, the
thread setting, interrupts and trees that change while they are walked are those of the
walk on one thread and of the Python route."""

import json
import logging
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest
import walk_cases
from listing_cases import CHURN
from record_support import LOGGER

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
import fixtures  # noqa: E402

THREADS = "QUOLVAT_SITENEST_WALK_THREADS"
HERE = pathlib.Path(__file__).resolve().parent
MIB = 1048576


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def as_nobody(work):
    """Arguments that run a child as an unprivileged user, who owns `work`."""
    if os.geteuid() != 0:
        return {}
    os.chown(work, 65534, 65534)
    return {"user": 65534, "group": 65534, "extra_groups": []}


# --- figures ---------------------------------------------------------------------------------

@pytest.mark.slow
@pytest.mark.parametrize("case", sorted(walk_cases.CASES))
def test_hostile_trees_give_one_figure_on_every_route(case):
    """Built and measured by an unprivileged process, so that unreadable directories are."""
    work = tempfile.mkdtemp(prefix="walkcase-")
    try:
        done = subprocess.run([sys.executable, walk_cases.__file__, work, case],
                              env=child_env(), capture_output=True, text=True, cwd="/",
                              **as_nobody(work))
        assert done.returncode == 0, done.stderr
        figures = json.loads(done.stdout)
    finally:
        shutil.rmtree(work)
    one = figures.pop("native, 1 threads")
    assert figures == {"native, 2 threads": one, "native, 5 threads": one, "python": one}
    wide_top = sum(i % 7 for i in range(walk_cases.WIDE_TOP))
    if case == "tricky":
        assert one["sizes"]["p"] * MIB == (3 << 30) + 5862 + wide_top
    if case == "loops":
        # The link out of the store is refused where the listing reaches it.
        assert one["listing"][0] == "ValueError" and "escape" in one["listing"][1]
        # f, its link f2 and the ten links of the short chain; nothing else is a file.
        assert one["sizes"]["alias"] == one["sizes"]["loops"] == (wide_top + 12 * 300) / MIB
    if case == "unreadable":
        assert [e[0] for e in one["listing"]] == ["open"]
        assert one["sizes"]["closed"] == one["sizes"]["blind"] == 0.0
    if case == "deep":
        assert one["sizes"]["deep"] * MIB == wide_top + sum(i % 5 for i in range(1800))
    if case == "wide":
        assert one["total"] * MIB == (wide_top + sum(i % 13 for i in range(20_000))
                                      + sum(i % 11 for i in range(2_000)))


@pytest.fixture
def seeded_store(tmp_path):
    """A store from the benchmark's seeded generator: small profiles and two that are
    larger than the calling thread walks alone, one of them hidden."""
    root = tmp_path / "store"
    fixtures.build_outside(tmp_path / "outside")
    for i, target in enumerate([300, 2500, 300, 900, 4000, 300]):
        name = ".hidden" if i == 5 else f"site_{i}"
        fixtures.build_profile(root / name, target, 1000 + i, tmp_path / "outside")
    (root / "empty").mkdir()
    (root / "stray.txt").write_bytes(b"x" * 100)
    return root


def test_seeded_store_gives_one_figure_on_every_route(sitenest, presets, seeded_store,
                                                      monkeypatch):
    manager = sitenest.SitenestManager(str(seeded_store))

    def figures():
        return (manager.list_profiles(), manager.get_total_size_mb(),
                [sitenest.Sitenest(f"site_{i}", seeded_store).get_size_mb() for i in range(5)])

    results = {}
    for threads in ("1", "2", "7"):
        monkeypatch.setenv(THREADS, threads)
        results[threads] = figures()
    rglob = pathlib.Path.rglob
    monkeypatch.setattr(pathlib.Path, "rglob", lambda self, *a, **kw: rglob(self, *a, **kw))
    results["python"] = figures()
    listing, total, sizes = results.pop("1")
    assert results == {k: (listing, total, sizes) for k in ("2", "7", "python")}
    assert [e["name"] for e in listing] == [f"site_{i}" for i in range(5)]
    assert [e["size_mb"] for e in listing] == [round(s, 2) for s in sizes]
    assert total * MIB == sum(s * MIB for s in sizes) + 100 + sum(
        p.stat().st_size for p in (seeded_store / ".hidden").rglob("*") if p.is_file())


# --- order of calls, logs and errors ---------------------------------------------------------

def build_store(root):
    """Profiles a to f: b's settings are broken (a warning at construction), d..e is a name
    the record refuses."""
    for name, files in [("a", 3000), ("b", 10), ("c", 50), ("f", 10)]:
        (root / name / "data").mkdir(parents=True)
        for i in range(files):
            (root / name / "data" / f"{i}").write_bytes(b"x" * (i % 50))
    (root / "b" / "config.json").write_text("{broken", encoding="utf-8")
    return root


class Host:
    """What the host can do while a listing runs: its log handler and its audit hook see
    everything in order; on the warning the handler may change a tree or rebind a method
    that the walk depends on."""

    def __init__(self, root, on_warning):
        self.root, self.on_warning, self.seen = str(root), on_warning, None
        self.handler = logging.Handler()
        self.handler.emit = self.emit

    def emit(self, record):
        if self.seen is not None:
            self.seen.append(("log", record.levelname, record.getMessage()))
        if record.levelname == "WARNING" and self.on_warning:
            self.on_warning(pathlib.Path(self.root))

    def audit(self, event, args):
        if self.seen is not None and event in ("open", "os.scandir", "os.listdir",
                                               "pathlib.Path.rglob", "pathlib.Path.glob"):
            self.seen.append((event, str(args[0]).replace(self.root, "<root>")))

    def listing(self, manager):
        logger = logging.getLogger(LOGGER)
        logger.addHandler(self.handler)
        self.seen = []
        try:
            result = [(e["name"], e["size_mb"]) for e in manager.list_profiles()]
        except ValueError as e:
            result = str(e)
        finally:
            seen, self.seen = self.seen, None
            logger.removeHandler(self.handler)
        return result, seen


_hosts = []
sys.addaudithook(lambda event, args: [h.audit(event, args) for h in _hosts])


def write_into_c(root):
    (root / "c" / "late.bin").write_bytes(b"x" * 5000)


def rebind_stat(root):
    stat = pathlib.Path.stat
    pathlib.Path.stat = lambda self, **kw: stat(self, **kw)


HOST_ACTIONS = {
    "nothing": (None, None),
    "a name the record refuses": ("d..e", None),
    "the log handler writes into a later profile": (None, write_into_c),
    "the log handler rebinds pathlib's stat": (None, rebind_stat),
}


@pytest.mark.parametrize("action", sorted(HOST_ACTIONS))
def test_listing_keeps_the_order_of_calls_logs_and_errors(sitenest, presets, tmp_path,
                                                          monkeypatch, action):
    refused, on_warning = HOST_ACTIONS[action]
    stat = pathlib.Path.__dict__["stat"]
    outcomes = {}
    for threads in ("1", "4"):
        root = build_store(tmp_path / threads)
        if refused:
            (root / refused / "data").mkdir(parents=True)
        monkeypatch.setenv(THREADS, threads)
        host = Host(root, on_warning)
        _hosts.append(host)
        try:
            outcomes[threads] = host.listing(sitenest.SitenestManager(str(root)))
        finally:
            _hosts.remove(host)
            pathlib.Path.stat = stat
    assert outcomes["4"] == outcomes["1"]
    result, seen = outcomes["1"]
    warning = ("log", "WARNING", "Failed to load profile config (b): Expecting property name "
               "enclosed in double quotes: line 1 column 2 (char 1)")
    assert warning in seen
    if refused:
        assert result == "Invalid profile name: d..e"
    else:
        c_size = (sum(i % 50 for i in range(50)) + (5000 if on_warning == write_into_c else 0))
        assert dict(result)["c"] == round(c_size / MIB, 2)
    if on_warning == rebind_stat:
        # Past the warning the walk is pathlib's own: its directory scans show.
        assert ("os.scandir", "<root>/c/data/") in seen[seen.index(warning):]


def test_listing_measures_each_profile_after_its_sweep(sitenest, presets, tmp_path,
                                                       monkeypatch):
    """A killed writer's temporary file, old enough to be nobody's, is swept before the
    profile is measured, whether measured ahead or at its turn."""
    listings = {}
    for threads in ("1", "4"):
        root = build_store(tmp_path / threads)
        then = time.time() - 16 * 60
        for name in ("a", "c"):
            leftover = root / name / ".cookies.json.0123456789abcdef.tmp"
            leftover.write_bytes(b"x" * 700_000)
            os.utime(leftover, (then, then))
        monkeypatch.setenv(THREADS, threads)
        listings[threads] = sitenest.SitenestManager(str(root)).list_profiles()
        assert not list(root.rglob("*.tmp"))
    assert listings["4"] == listings["1"]
    sizes = {e["name"]: e["size_mb"] for e in listings["1"]}
    assert sizes["a"] == round(sum(i % 50 for i in range(3000)) / MIB, 2)


def test_overridden_size_is_called_for_each_record_in_turn(sitenest, presets, tmp_path,
                                                           monkeypatch):
    calls = []

    class Measuring(sitenest.Sitenest):
        def get_size_mb(self):
            calls.append(self.name)
            return super().get_size_mb()

    root = build_store(tmp_path)
    monkeypatch.setattr(sitenest, "Sitenest", Measuring)
    monkeypatch.setenv(THREADS, "4")
    listing = sitenest.SitenestManager(str(root)).list_profiles()
    assert calls == ["a", "b", "c", "f"] == [e["name"] for e in listing]


# --- the thread setting ----------------------------------------------------------------------

class ThreadWatch:
    """The most threads this process had beyond its own, sampled from a Python thread while
    the body ran (the walk lets go of the GIL)."""

    def __enter__(self):
        self.base, self.most, self.stop = self.count(), 0, False
        self.thread = threading.Thread(target=self.sample)
        self.thread.start()
        return self

    @staticmethod
    def count():
        return len(os.listdir("/proc/self/task"))

    def sample(self):
        while not self.stop:
            self.most = max(self.most, self.count())

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()
        self.extra = self.most - self.base - 1  # the sampler itself


@pytest.fixture(scope="module")
def busy_store(tmp_path_factory):
    """Eight profiles of 4,000 files, so that a pool has time to show."""
    root = tmp_path_factory.mktemp("busy")
    for p in range(8):
        prof = root / f"p{p}"
        for d in range(8):
            (prof / f"d{d}").mkdir(parents=True)
            for i in range(500):
                (prof / f"d{d}" / f"{i}").touch()
    return root


SETTINGS = {
    # value: (threads at most, whether a warning is logged)
    "1": (1, False),
    "3": (3, False),
    " 2\n": (2, False),
    "": (5, False),  # unset: os.process_cpu_count(), here made 5
    "0": (5, True),
    "-2": (5, True),
    "2.5": (5, True),
    "many": (5, True),
    "99999999999999999999": (64, False),  # capped
}


@pytest.mark.parametrize("value", sorted(SETTINGS))
def test_thread_setting(sitenest, presets, busy_store, monkeypatch, caplog, value):
    most, warned = SETTINGS[value]
    monkeypatch.setenv(THREADS, value)
    monkeypatch.setattr(os, "process_cpu_count", lambda: 5)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    manager = sitenest.SitenestManager(str(busy_store))
    seen = []
    # The sampler may miss a pool on a loaded machine; a few listings make sure of it.
    while len(seen) < (1 if most == 1 else 10) and max(seen, default=0) < 1:
        with ThreadWatch() as watch:
            assert len(manager.list_profiles()) == 8
        seen.append(watch.extra)
    # The calling thread walks too: the pool adds at most one thread fewer than the setting.
    assert max(seen) <= most - 1
    assert (max(seen) >= 1) == (most > 1)
    expected = [("WARNING", f"Ignoring {THREADS} ({value}): not a positive integer; walking "
                            "on 5 threads")] if warned else []
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER
            and r.levelname != "DEBUG"] == expected * len(seen)  # per listing, not per profile


def test_bad_setting_is_reported_at_each_walk_outside_a_listing(sitenest, presets, busy_store,
                                                                monkeypatch, caplog):
    monkeypatch.setenv(THREADS, "none")
    monkeypatch.setattr(os, "process_cpu_count", lambda: None)  # unknown: one thread
    caplog.set_level(logging.WARNING, logger=LOGGER)
    rec = sitenest.Sitenest("p0", busy_store)
    with ThreadWatch() as watch:
        assert rec.get_size_mb() == rec.get_size_mb() == 0.0
    assert watch.extra == 0
    assert [r.getMessage() for r in caplog.records] == [
        f"Ignoring {THREADS} (none): not a positive integer; walking on 1 thread"] * 2


# --- interrupts ------------------------------------------------------------------------------

INTERRUPTS = ["listing:1:SIGINT", "listing:3:SIGINT", "size:1:SIGUSR1", "size:2:SIGUSR1",
              "total:3:SIGINT"]


@pytest.mark.slow
def test_a_signal_stops_the_walk_promptly_and_leaves_no_thread(tmp_path):
    """A real signal part-way through each walk, in a child of its own: the walk stops with
    what the handler raised, soon after the signal and long before it would have ended, and
    every walker thread is gone."""
    done = subprocess.run([sys.executable, str(HERE / "interrupt_child.py"), str(tmp_path),
                           *INTERRUPTS], env=child_env(), capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    results = [json.loads(line) for line in done.stdout.splitlines()]
    assert [r["case"] for r in results] == INTERRUPTS
    for r in results:
        op, threads, sig = r["case"].split(":")
        assert r["result"] == ("KeyboardInterrupt" if sig == "SIGINT" else "LookupError"), r
        delay = 0.15  # interrupt_child.DELAY
        assert r["stopped"] < delay + (r["whole"] - delay) / 2, r
        # At the signal: this thread and the timer's, plus the pool when there is one.
        assert (r["threads_at_signal"] > r["threads_before"] + 1) == (threads != "1"), r
        assert r["threads_after"] == r["threads_before"], r


# --- trees that change while they are walked -------------------------------------------------

@pytest.mark.slow
def test_a_tree_that_changes_while_it_is_walked_gives_a_size(sitenest, presets, tmp_path,
                                                             monkeypatch):
    root = tmp_path / "store"
    stable = 0
    for p in range(3):
        for d in range(4):
            (root / f"p{p}" / "stable" / f"d{d}").mkdir(parents=True)
            for i in range(300):
                (root / f"p{p}" / "stable" / f"d{d}" / f"{i}").write_bytes(b"x" * (i % 9))
                stable += i % 9
    manager = sitenest.SitenestManager(str(root))
    churn = subprocess.Popen([sys.executable, "-c", CHURN, str(root)])
    try:
        for threads in ("1", "3", "8") * 5:
            monkeypatch.setenv(THREADS, threads)
            total = manager.get_total_size_mb() * MIB
            assert total >= stable and (total - stable) % 1000 == 0
            names = {e["name"] for e in manager.list_profiles()}
            assert {"p0", "p1", "p2"} <= names <= {"gone", "p0", "p1", "p2"}
            for p in range(3):
                size = sitenest.Sitenest(f"p{p}", root).get_size_mb() * MIB
                assert size >= stable / 3 and (size - stable / 3) % 1000 == 0
    finally:
        (root / "stop").touch()
        churn.wait(timeout=60)
    assert churn.returncode == 0
