"""A real watcher child with its HTTP listener on a loopback port the system chose, and the
clients the HTTP tests use: plain requests, raw bytes, and signed webhook events."""

import hashlib
import hmac
import json
import os
import re
import socket

import pytest

from entry_support import WAIT, WATCHER_ARGV, Child, watcher_env
from kit import until

SECRET = "webhook-secret-3f9a"
LISTENING = re.compile(r"HTTP listener on (\S+):(\d+): ")


def sign(body, secret=SECRET):
    return "sha256=" + hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()


def push_event(branch="main"):
    return json.dumps({"ref": f"refs/heads/{branch}", "after": "0" * 40}).encode()


class Answer:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1]) if lines and lines[0] else 0
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Answer({self.status}, {self.body[:200]!r})"


class Watcher(Child):
    """The watcher on `repo` with HTTP on 127.0.0.1 (port chosen by the system)."""

    def __init__(self, repo, host="127.0.0.1", **env):
        env.setdefault("QUOLVAT_AUTO_DEPLOY_HTTP", f"{host}:0")
        super().__init__(WATCHER_ARGV, dict(watcher_env(repo), **env))
        line = self.wait_for("HTTP listener ")
        match = LISTENING.search(line)
        assert match, line
        self.host = match.group(1).strip("[]")
        self.port = int(match.group(2))
        self.family = socket.AF_INET6 if ":" in self.host else socket.AF_INET

    def connect(self):
        s = socket.socket(self.family, socket.SOCK_STREAM)
        s.settimeout(WAIT)
        s.connect((self.host, self.port))
        return s

    def raw(self, data):
        """Sends `data` whole, then reads the answer until the listener closes."""
        with self.connect() as s:
            s.sendall(data)
            return Answer(read_all(s))

    def request(self, method, path, body=b"", headers=None):
        lines = [f"{method} {path} HTTP/1.1", f"Host: {self.host}"]
        for name, value in (headers or {}).items():
            lines.append(f"{name}: {value}")
        if body or method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        return self.raw(("\r\n".join(lines) + "\r\n\r\n").encode() + body)

    def get(self, path):
        return self.request("GET", path)

    def webhook(self, body, signature=None, headers=None):
        headers = dict(headers or {})
        if signature is not None:
            headers["X-Hub-Signature-256"] = signature
        headers.setdefault("Content-Type", "application/json")
        return self.request("POST", "/webhook", body, headers)

    def metric(self, name, **labels):
        """The value of one sample of /metrics, by the exposition format's own parser."""
        from prometheus_client.parser import text_string_to_metric_families

        text = self.get("/metrics").body.decode()
        for family in text_string_to_metric_families(text):
            for sample in family.samples:
                if sample.name == name and all(sample.labels.get(k) == v
                                               for k, v in labels.items()):
                    return sample.value
        return None

    def wait_metric(self, name, predicate, timeout=WAIT, **labels):
        def satisfied():
            value = self.metric(name, **labels)
            return (value,) if value is not None and predicate(value) else None  # 0 counts

        (value,) = until(satisfied, lambda: f"{name}{labels} satisfying the test: "
                                            f"{self.metric(name)}", timeout)
        return value

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def threads(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))


def read_all(s):
    chunks = []
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


@pytest.fixture
def secret_file(tmp_path):
    path = tmp_path / "webhook-secret"
    path.write_text(SECRET + "\n")
    return path
