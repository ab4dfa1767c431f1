#!/usr/bin/env python3
"""Demo scene of the deploy watcher.

Sets up a temporary bare remote and a working copy cloned from it, starts the real watcher
as a child process in its own process group with a one-second interval, pushes a docs-only
commit (the watcher applies it without a restart), then a code commit (the watcher resets
and cleans the working copy, logs the restart and its process group ends by SIGTERM).

Then a short tour of the opt-in operations features, on the same working copy: the watcher
started again through `shipwarden-watch` with a status file, the HTTP listener on a loopback
port the system chooses and a ten-minute interval; `shipwarden-status` (the image's health
check), the HTTP probes and metrics, a push applied at once by `shipwarden-status
--check-now`, and a clean stop by SIGTERM, as `docker stop` sends it.

Exits 0 when the watcher behaved, 1 otherwise. Every wait is bounded; nothing but loopback is
reached."""

import json
import os
import pathlib
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_PYTHON = ROOT / os.environ.get("QUOLVAT_BUILD", "build") / "python"
SCRIPTS = ROOT / "scripts"
STEP_TIMEOUT = 30.0


def say(text):
    print(f"demo: {text}", flush=True)


def git(cwd, *args, env):
    return subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True,
                          text=True, timeout=60).stdout


class Failed(Exception):
    pass


class Watcher:
    def __init__(self, env, argv=(sys.executable, "-c", "import shipwarden; shipwarden.main()")):
        self.proc = subprocess.Popen(
            list(argv),
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            start_new_session=True,  # its own process group: its SIGTERM cannot reach us
        )
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            print("    watcher | " + line.rstrip("\n"), flush=True)
            self.lines.put(line)
        self.lines.put(None)

    def expect(self, fragment):
        deadline = time.monotonic() + STEP_TIMEOUT
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                break
            if line is None:
                raise Failed(f"the watcher ended before logging {fragment!r}")
            if "Watcher error" in line:
                raise Failed("the watcher reported an error")
            if fragment in line:
                return line
        raise Failed(f"no {fragment!r} within {STEP_TIMEOUT:.0f}s")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=STEP_TIMEOUT)


def scene(tmp):
    env = dict(os.environ, HOME=str(tmp), GIT_CONFIG_NOSYSTEM="1",
               GIT_CONFIG_GLOBAL=str(tmp / "gitconfig"), GIT_TERMINAL_PROMPT="0",
               GIT_AUTHOR_NAME="Demo", GIT_AUTHOR_EMAIL="demo@example.invalid",
               GIT_COMMITTER_NAME="Demo", GIT_COMMITTER_EMAIL="demo@example.invalid")
    for name in [k for k in env if k.startswith("QUOLVAT_AUTO_DEPLOY_")]:
        del env[name]
    remote, dev, app = tmp / "remote.git", tmp / "dev", tmp / "app"

    say("creating a bare remote and a developer clone with a first commit")
    dev.mkdir()
    git(dev, "init", "-q", "-b", "main", env=env)
    (dev / "app.py").write_text("print('version 1')\n")
    (dev / "README.md").write_text("# Demo app\n")
    git(dev, "add", "-A", env=env)
    git(dev, "commit", "-qm", "version 1", env=env)
    git(tmp, "clone", "-q", "--bare", str(dev), str(remote), env=env)
    git(dev, "remote", "add", "origin", str(remote), env=env)
    say("cloning the working copy the watcher follows")
    git(tmp, "clone", "-q", "-b", "main", str(remote), str(app), env=env)

    say("starting the watcher in its own process group, checking every second")
    child_env = dict(env, PYTHONPATH=str(BUILD_PYTHON), QUOLVAT_AUTO_DEPLOY_REPO=str(app),
                     QUOLVAT_AUTO_DEPLOY_BRANCH="main", QUOLVAT_AUTO_DEPLOY_INTERVAL="1")
    watcher = Watcher(child_env)
    try:
        watcher.expect("Auto-deploy watcher started")
        watcher.expect("No new commits")

        say("pushing a docs-only commit: the watcher should update without a restart")
        (dev / "README.md").write_text("# Demo app\n\nNow with documentation.\n")
        git(dev, "commit", "-qam", "docs", env=env)
        git(dev, "push", "-q", "origin", "main", env=env)
        watcher.expect("no restart needed")
        if watcher.proc.poll() is not None:
            raise Failed("the watcher ended after a docs-only change")
        say("docs applied, the watcher is still running")

        say("leaving untracked files in the working copy: a scratch file, a log, a Dockerfile")
        (app / "scratch.tmp").write_text("left over\n")
        (app / "server.log").write_text("kept\n")
        (app / "Dockerfile").write_text("FROM scratch\n")

        say("pushing a code commit: the watcher should reset, clean and restart")
        (dev / "app.py").write_text("print('version 2')\n")
        git(dev, "commit", "-qam", "version 2", env=env)
        git(dev, "push", "-q", "origin", "main", env=env)
        code_head = git(dev, "rev-parse", "HEAD", env=env).strip()
        watcher.expect("Code changes require restart")
        try:
            rc = watcher.proc.wait(timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failed("the watcher's process group did not end") from None
        if rc != -signal.SIGTERM:
            raise Failed(f"the watcher ended with status {rc}, not by SIGTERM")
        say("the watcher's process group ended by SIGTERM; a container runtime restarts it now")

        if git(app, "rev-parse", "HEAD", env=env).strip() != code_head:
            raise Failed("the working copy is not at the new head")
        left = sorted(p.name for p in app.iterdir() if p.name != ".git")
        if left != ["Dockerfile", "README.md", "app.py", "server.log"]:
            raise Failed(f"unexpected files after the clean: {left}")
        say(f"working copy at {code_head[:8]}; scratch file removed, log and Dockerfile kept")
    finally:
        watcher.stop()
    return env, dev, app


def show(prefix, text):
    for line in text.rstrip("\n").splitlines():
        print(f"    {prefix} | {line}", flush=True)


def status_command(env, *args):
    done = subprocess.run([str(SCRIPTS / "shipwarden-status"), *args], env=env,
                          capture_output=True, text=True, timeout=STEP_TIMEOUT)
    if done.returncode != 0:
        show("status ", done.stdout + done.stderr)
        raise Failed(f"shipwarden-status {' '.join(args)} exited with {done.returncode}")
    return done.stdout


# Straight to the listener on loopback: a proxy named in the environment is never asked.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def get(address, path):
    try:
        with DIRECT.open(f"http://{address}{path}", timeout=STEP_TIMEOUT) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except urllib.error.URLError as e:
        raise Failed(f"GET {path}: {e.reason}") from None


def waiting(status_file):
    """Until the watcher's status document (written whole, by rename) says it waits for its
    first check."""
    deadline = time.monotonic() + STEP_TIMEOUT
    while time.monotonic() < deadline:
        try:
            if json.loads(status_file.read_text())["state"] == "waiting":
                return
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.05)
    raise Failed(f"the status file never said 'waiting' within {STEP_TIMEOUT:.0f}s")


def tour(tmp, env, dev, app):
    say("the operations features, each switched on by a setting of its own:")
    settings = {"QUOLVAT_AUTO_DEPLOY_STATUS_FILE": str(tmp / "status.json"),
                "QUOLVAT_AUTO_DEPLOY_HTTP": "127.0.0.1:0", "QUOLVAT_AUTO_DEPLOY_INTERVAL": "600"}
    for name, value in settings.items():
        say(f"  {name}={value}")
    say("starting the watcher again, through scripts/shipwarden-watch (clean stops)")
    child_env = dict(env, PYTHONPATH=str(BUILD_PYTHON), PYTHONUNBUFFERED="1",
                     SHIPWARDEN_PYTHON=sys.executable, QUOLVAT_AUTO_DEPLOY_REPO=str(app),
                     **settings)
    watcher = Watcher(child_env, [str(SCRIPTS / "shipwarden-watch")])
    try:
        listening = watcher.expect("HTTP listener on ")
        address = re.search(r"HTTP listener on (\S+):", listening).group(1)
        waiting(tmp / "status.json")

        say("$ shipwarden-status        (the image's HEALTHCHECK; exit status 0: healthy)")
        show("status ", status_command(child_env))
        for path in ("/healthz", "/readyz"):
            code, body = get(address, path)
            say(f"GET {path} -> {code} {body.strip()}")

        say("pushing a docs commit: with a 600 s interval the next check is ten minutes away")
        (dev / "CHANGES.md").write_text("Checked at once.\n")
        git(dev, "add", "CHANGES.md", env=env)
        git(dev, "commit", "-qm", "changes", env=env)
        git(dev, "push", "-q", "origin", "main", env=env)
        head = git(dev, "rev-parse", "HEAD", env=env).strip()
        say("$ shipwarden-status --check-now        (or POST /webhook, signed, from the code host)")
        output = status_command(child_env, "--check-now")
        watcher.expect("no restart needed")
        show("status ", output)
        if git(app, "rev-parse", "HEAD", env=env).strip() != head:
            raise Failed("check-now did not bring the new head")

        code, body = get(address, "/metrics")
        say(f"GET /metrics -> {code}, Prometheus text; a few of its lines:")
        show("metrics", "\n".join(line for line in body.splitlines() if line.startswith(
            ("shipwarden_checks_total", "shipwarden_updates_total", "shipwarden_restarts_total",
             "shipwarden_heads_info"))))

        say("stopping it with SIGTERM, as `docker stop` does")
        watcher.proc.send_signal(signal.SIGTERM)
        watcher.expect("Watcher cancelled, exiting")
        if watcher.proc.wait(timeout=STEP_TIMEOUT) != 0:
            raise Failed("the watcher did not stop cleanly")
        say("run it on a clone of your own: docs/running-the-watcher.md, "
            "\"From this repository's checkout\"")
    finally:
        watcher.stop()


def main():
    if not BUILD_PYTHON.is_dir():
        say(f"no build at {BUILD_PYTHON}; run `make build` first")
        return 1
    with tempfile.TemporaryDirectory(prefix="watcher-demo-") as tmp:
        try:
            tour(pathlib.Path(tmp), *scene(pathlib.Path(tmp)))
        except (Failed, subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
            say(f"FAILED: {e}")
            return 1
    say("watcher scene done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
