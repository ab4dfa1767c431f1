"""The watcher over HTTP, measured with real watcher children on loopback:

- a signed webhook to a docs-only push applied (the log line that says so), median;
- GET /metrics, the whole round trip on loopback (connect, render, read), median;
- GET /healthz while git holds the loop (a fetch that waits until it is let go), median and
  worst: a probe must not wait for the loop;
- an idle watcher's CPU time over 60 s, with and without the listener, side by side."""

import hashlib
import hmac
import json
import os
import pathlib
import queue
import shutil
import socket
import subprocess
import sys
import threading
import time

import timing

SECRET = "bench-secret"
MODULE_DIR = None


class Watcher:
    def __init__(self, repo, **env):
        import shipwarden

        full = dict(os.environ, PYTHONPATH=str(pathlib.Path(shipwarden.__file__).parent),
                    PYTHONUNBUFFERED="1", QUOLVAT_AUTO_DEPLOY_REPO=str(repo), **env)
        self.proc = subprocess.Popen([sys.executable, "-c", "import shipwarden; shipwarden.main()"],
                                     env=full, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, start_new_session=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = None
        if "QUOLVAT_AUTO_DEPLOY_HTTP" in env:
            line = self.wait_for("HTTP listener on ")
            self.port = int(line.split("HTTP listener on 127.0.0.1:")[1].split(":")[0])

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, fragment, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            if fragment in line:
                return line

    def request(self, raw):
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as s:
            s.sendall(raw)
            chunks = []
            while chunk := s.recv(65536):
                chunks.append(chunk)
        return b"".join(chunks)

    def cpu_seconds(self):
        """CPU time of every thread of the watcher, to the nanosecond (schedstat's first
        field), where the tick counts of /proc/PID/stat would round an idle minute to 0."""
        total = 0
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            with open(f"/proc/{self.proc.pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        return total / 1e9

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
        self.proc.wait()


def git(cwd, *args):
    subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True)


def webhook_request(body):
    signature = "sha256=" + hmac.new(SECRET.encode(), body, hashlib.sha256).hexdigest()
    return (b"POST /webhook HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            b"X-Hub-Signature-256: " + signature.encode() + b"\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n\r\n" + body)


def webhook_to_applied(top, work, rounds, table, report):
    remote = pathlib.Path(work).parent / "remote.git"
    pusher = top / "pusher"
    git(top, "clone", "-q", "-b", "main", str(remote), str(pusher))
    secret = top / "secret"
    secret.write_text(SECRET)
    w = Watcher(work, QUOLVAT_AUTO_DEPLOY_INTERVAL="3600", QUOLVAT_AUTO_DEPLOY_HTTP="127.0.0.1:0",
                QUOLVAT_AUTO_DEPLOY_WEBHOOK_SECRET_FILE=str(secret))
    body = json.dumps({"ref": "refs/heads/main"}).encode()
    times = []
    try:
        for i in range(rounds):
            (pusher / "NOTES.md").write_text(f"round {i}\n")
            git(pusher, "add", "-A")
            git(pusher, "commit", "-qm", f"docs {i}")
            git(pusher, "push", "-q", "origin", "main")
            t0 = time.perf_counter()
            assert b" 202 " in w.request(webhook_request(body))
            w.wait_for("Only non-code files changed")
            times.append(time.perf_counter() - t0)
            time.sleep(1.05)  # the doorbell rings at most once a second
        metrics = []
        raw = b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n"
        for _ in range(rounds * 20):
            t0 = time.perf_counter()
            assert b" 200 " in w.request(raw)[:20]
            metrics.append(time.perf_counter() - t0)
    finally:
        w.stop()
    m = timing.median(times)
    report["http_webhook_to_applied"] = times
    table.add("webhook to a docs push applied, loopback (median)", timing.fmt_time(m),
              "<= 300 ms", m <= 0.300)
    mm = timing.median(metrics)
    report["http_metrics_round_trip"] = metrics
    table.add("GET /metrics, whole round trip on loopback (median)", timing.fmt_time(mm),
              "<= 1 ms", mm <= 0.001)


def probe_while_git_blocks(top, work, rounds, table, report):
    """/healthz answered while a fetch holds the loop (git on PATH waits to be let go)."""
    fakebin, started, release = top / "fakebin", top / "fetch-started", top / "fetch-release"
    fakebin.mkdir()
    real = shutil.which("git")
    (fakebin / "git").write_text(
        "#!/bin/sh\n"
        f'if [ "$1" = fetch ]; then touch "{started}"; '
        f'while [ ! -e "{release}" ]; do sleep 0.05; done; fi\n'
        f'exec "{real}" "$@"\n')
    (fakebin / "git").chmod(0o755)
    path = f"{fakebin}{os.pathsep}{os.environ['PATH']}"
    w = Watcher(work, QUOLVAT_AUTO_DEPLOY_INTERVAL="0", QUOLVAT_AUTO_DEPLOY_HTTP="127.0.0.1:0",
                PATH=path)
    times = []
    try:
        while not started.exists():
            time.sleep(0.01)
        raw = b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n"
        for _ in range(rounds * 20):
            t0 = time.perf_counter()
            assert b" 200 " in w.request(raw)[:20]
            times.append(time.perf_counter() - t0)
        release.touch()
    finally:
        w.stop()
    report["http_probe_while_git_runs"] = times
    m, worst = timing.median(times), max(times)
    table.add("GET /healthz while a fetch holds the loop (median / worst)",
              f"{timing.fmt_time(m)} / {timing.fmt_time(worst)}", "<= 50 ms", worst <= 0.050)


def idle_cpu(work, seconds, table, report):
    plain = Watcher(work, QUOLVAT_AUTO_DEPLOY_INTERVAL="3600")
    served = Watcher(work, QUOLVAT_AUTO_DEPLOY_INTERVAL="3600",
                     QUOLVAT_AUTO_DEPLOY_HTTP="127.0.0.1:0")
    try:
        plain.wait_for("Auto-deploy watcher started")
        time.sleep(1)  # past the start-up's own work
        before = (plain.cpu_seconds(), served.cpu_seconds())
        time.sleep(seconds)
        after = (plain.cpu_seconds(), served.cpu_seconds())
    finally:
        plain.stop()
        served.stop()
    used = (after[0] - before[0], after[1] - before[1])
    report["http_idle_cpu"] = used
    table.add(f"idle watcher CPU over {seconds} s: without / with the listener",
              f"{used[0] * 1e3:.2f} ms / {used[1] * 1e3:.2f} ms", "no measurable difference",
              used[1] - used[0] <= 0.005)


def run(top, work, rounds, table, report, idle_s=60):
    top = pathlib.Path(top)
    top.mkdir(parents=True, exist_ok=True)
    webhook_to_applied(top, work, max(rounds, 7), table, report)
    probe_while_git_blocks(top, work, rounds, table, report)
    idle_cpu(work, idle_s, table, report)
