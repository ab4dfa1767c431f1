"""Hostile clients against the watcher's listener: while each attack is under way the watch
cycle keeps checking and the probes are answered, and after it (run twice over) the
watcher's memory stays flat. The listener's bounds make it so: 8 KiB of head, 1 MiB of body,
a deadline per connection, at most 64 connections (the oldest idle one goes for a new one)
and 4 MiB of bodies held at once."""

import contextlib
import math
import resource
import socket
import threading
import time

import pytest

from entry_support import WAIT
from http_support import SECRET, Answer, Watcher, push_event, read_all, sign
from kit import SANITIZED

CHECK = "Checking for updates..."
BODY = push_event("main")
pytestmark = pytest.mark.slow


def many(w, count):
    """`count` open connections to the listener, closed at the end."""
    sockets = []
    try:
        for _ in range(count):
            sockets.append(w.connect())
        yield sockets
    finally:
        for s in sockets:
            s.close()


class Background:
    """Runs `body(stop)` on a thread until the block ends."""

    def __init__(self, body):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=body, args=(self.stop,), daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(WAIT)


@contextlib.contextmanager
def slow_headers(w):
    # Each connection trickles a header byte at a time and never ends its head.
    with contextlib.contextmanager(many)(w, 20) as sockets:
        for s in sockets:
            s.sendall(b"GET /healthz HTTP/1.1\r\n")

        def trickle(stop):
            while not stop.wait(0.2):
                for s in sockets:
                    with contextlib.suppress(OSError):
                        s.send(b"X")
        with Background(trickle):
            yield


def repeat(w, send, rounds):
    """Runs send() `rounds` times on a thread, as fast as answers come."""
    @contextlib.contextmanager
    def attack():
        def body(stop):
            for _ in range(rounds):
                if stop.is_set():
                    return
                with contextlib.suppress(OSError):
                    send()
        with Background(body):
            yield
    return attack()


def huge_headers(w):
    return repeat(w, lambda: w.raw(b"GET /healthz HTTP/1.1\r\n" + b"X-Big: " + b"a" * 65536
                                   + b"\r\n\r\n"), 40)


def huge_bodies(w):
    def send():
        # One body at the limit, unsigned (read whole, then refused), and one announced
        # far over it (refused before it is read).
        w.webhook(b"{" + b" " * (1024 * 1024 - 2) + b"}")
        with w.connect() as s:
            s.sendall(b"POST /webhook HTTP/1.1\r\nContent-Length: 104857600\r\n\r\n")
            with contextlib.suppress(OSError):
                for _ in range(64):
                    s.sendall(b"x" * 65536)
            read_all(s)
    return repeat(w, send, 10)


def bad_json(w):
    bad = b'{"ref": "refs/heads/main", '
    return repeat(w, lambda: w.webhook(bad, sign(bad)), 100)


def bad_signatures(w):
    def send():
        w.webhook(BODY, sign(BODY, "guess"))
        w.webhook(BODY)
        w.webhook(BODY, headers={"X-Gitlab-Token": "guess"})
    return repeat(w, send, 60)


def replayed(w):
    return repeat(w, lambda: w.webhook(BODY, sign(BODY)), 100)


@contextlib.contextmanager
def thousand_connections(w):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4096)), hard))
    try:
        with contextlib.contextmanager(many)(w, 1000):
            yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


ATTACKS = [slow_headers, huge_headers, huge_bodies, bad_json, bad_signatures, replayed,
           thousand_connections]


@pytest.fixture
def target(repos, secret_file):
    with Watcher(repos.work, QUOLVAT_AUTO_DEPLOY_WEBHOOK_SECRET_FILE=str(secret_file)) as w:
        w.wait_for("No new commits")
        yield w
        assert not any(SECRET in line for line in w.lines)


@pytest.mark.parametrize("attack", ATTACKS, ids=[a.__name__ for a in ATTACKS])
def test_the_cycle_and_the_probes_hold_under_attack(target, attack):
    w = target
    before = w.rss_kib()
    rss = []
    for _ in range(2):
        began = time.monotonic()
        rings = w.metric("shipwarden_webhook_checks_total")
        with attack(w):
            # The loop goes on checking (two more checks, seen in its log) ...
            w.wait_for(CHECK)
            w.wait_for(CHECK)
            # ... and a probe gets its answer meanwhile.
            for path in ("/healthz", "/readyz"):
                answer = w.get(path)
                assert answer.status == 200, answer
        # However many genuine events came, at most one check a second was rung for them.
        elapsed = time.monotonic() - began
        assert w.metric("shipwarden_webhook_checks_total") - rings <= 1 + math.ceil(elapsed)
        w.wait_for("No new commits")
        rss.append(w.rss_kib())
    # Memory is flat: the second round adds nothing to the first, and neither much to the
    # watcher at rest (a few MiB for the listener's buffers and the body budget). Under the
    # sanitizers freed memory is held in quarantine on purpose, so the figures mean nothing.
    if SANITIZED:
        return
    assert rss[1] - rss[0] < 4 * 1024, (before, rss)
    assert rss[1] - before < 16 * 1024, (before, rss)


def test_an_evicted_idle_connection_is_closed_and_a_probe_still_answered(target):
    w = target
    with contextlib.contextmanager(many)(w, 200) as sockets:
        answer = w.get("/healthz")
        assert answer.status == 200
        # The oldest idle ones were closed to make room: reading them meets the end.
        sockets[0].settimeout(WAIT)
        assert read_all(sockets[0]) == b""


def test_a_request_that_never_ends_is_answered_408_at_its_deadline(target):
    with target.connect() as s:
        s.sendall(b"GET /healthz HTTP/1.1\r\n")
        began = time.monotonic()
        answer = Answer(read_all(s))
    assert answer.status == 408
    assert time.monotonic() - began >= 9  # the listener's deadline is ten seconds
