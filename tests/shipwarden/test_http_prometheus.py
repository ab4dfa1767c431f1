"""A real Prometheus server (Debian's, which the set-up installs) scrapes the watcher's
/metrics on loopback, and its query API shows the update counter move after a push that a
signed webhook announced."""

import json
import os
import shutil
import signal
import socket
import subprocess
import urllib.parse
import urllib.request

import pytest

from entry_support import WAIT
from http_support import Watcher, push_event, sign
from kit import until

PROMETHEUS = shutil.which("prometheus")
pytestmark = [pytest.mark.slow,
              pytest.mark.skipif(PROMETHEUS is None, reason="no prometheus server installed")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, tmp_path, target):
        self.port = free_port()
        config = tmp_path / "prometheus.yml"
        config.write_text(
            "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
            "scrape_configs:\n"
            "  - job_name: shipwarden\n"
            f"    static_configs: [{{targets: ['{target}']}}]\n")
        self.log = open(tmp_path / "prometheus.log", "wb")
        self.proc = subprocess.Popen(
            [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

    def api(self, path, **query):
        url = f"http://127.0.0.1:{self.port}{path}"
        if query:
            url += "?" + urllib.parse.urlencode(query)
        with urllib.request.urlopen(url, timeout=WAIT) as r:
            return json.load(r)

    def until(self, what, fn):
        """fn()'s first true value: the server scrapes every second, and answers once it has
        started (an OSError until then)."""
        return until(fn, what, WAIT * 2, every=0.2, ignoring=(OSError,))

    def value(self, query):
        result = self.api("/api/v1/query", query=query)["data"]["result"]
        return float(result[0]["value"][1]) if result else None

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(WAIT)
        self.log.close()


def test_a_prometheus_server_scrapes_the_watcher(repos, secret_file, tmp_path):
    with Watcher(repos.work, QUOLVAT_AUTO_DEPLOY_INTERVAL="3600",
                 QUOLVAT_AUTO_DEPLOY_WEBHOOK_SECRET_FILE=str(secret_file)) as w:
        server = Server(tmp_path, f"127.0.0.1:{w.port}")
        try:
            def target_up():
                targets = server.api("/api/v1/targets")["data"]["activeTargets"]
                return targets and targets[0]["health"] == "up" and targets[0]
            target = server.until("the target up", target_up)
            assert target["lastError"] == ""
            assert server.until("a first sample",
                                lambda: server.value("shipwarden_updates_total") is not None)
            assert server.value("shipwarden_updates_total") == 0
            head = repos.push({"README.md": "v2\n"}, "docs")
            body = push_event("main")
            assert w.webhook(body, sign(body)).status == 202
            w.wait_for("Only non-code files changed")
            server.until("the counter moved",
                         lambda: server.value("shipwarden_updates_total") == 1)
            assert server.value(f'shipwarden_heads_info{{local="{head}"}}') == 1
            assert server.value('shipwarden_webhook_requests_total{outcome="accepted"}') == 1
            count = server.value('shipwarden_git_step_duration_seconds_count{step="fetch"}')
            assert count is not None and count >= 1
        finally:
            server.stop()
