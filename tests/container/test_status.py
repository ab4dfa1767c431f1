"""The watcher's status in a real container of the deploy image, as a user sees it: the health
column of `docker ps` (the image's HEALTHCHECK runs shipwarden-status), unhealthy once the
remote cannot be reached, healthy again when it can; and `docker exec CONTAINER
shipwarden-status --check-now` after a push, which applies the push at once although the
watcher's own next check is ten minutes away; a killed watcher is unhealthy at once, and a
stopped one leaves `stopped` as its last word."""

import io
import json
import pathlib
import subprocess
import tarfile
import time

from harness import WAIT, docker
from kit import until

STARTED = "app: started version="
HEALTH_FLAGS = ["--health-interval", "1s", "--health-retries", "1", "--health-start-period", "0s"]


def ps_status(container):
    """The STATUS column of `docker ps` for this container, e.g. "Up 5 seconds (healthy)"."""
    return docker("ps", "--filter", f"name=^{container.name}$", "--format",
                  "{{.Status}}").stdout.strip()


def wait_health(container, word, timeout=WAIT):
    return until(lambda: status if f"({word})" in (status := ps_status(container)) else None,
                 lambda: f"{container.name}: {word}, now {ps_status(container)!r}", timeout,
                 every=0.5)


def test_health_column_follows_the_remote(made, record_property):
    remote = made.remote()
    app = made.container(remote, flags=HEALTH_FLAGS).start()
    app.wait_log("No new commits")
    record_property("healthy", wait_health(app, "healthy"))

    # The remote goes away: failures repeat, the health check says so.
    hidden = remote.bare.with_name("hidden.git")
    remote.bare.rename(hidden)
    record_property("unhealthy", wait_health(app, "unhealthy"))
    out = app.exec("shipwarden-status", check=False)
    assert out.returncode == 1
    assert any(line.startswith("  ! ") and "checks in a row failed, the last with: " in line
               for line in out.stdout.splitlines())
    record_property("unhealthy_output", json.dumps(out.stdout))
    log = app.inspect()["State"]["Health"]["Log"]
    assert log[-1]["ExitCode"] == 1

    hidden.rename(remote.bare)
    wait_health(app, "healthy")
    assert app.restarts == 0  # health is shown, not acted on, by a plain engine


def test_check_now_after_a_push(made, record_property):
    remote = made.remote()
    app = made.container(remote, env={"QUOLVAT_AUTO_DEPLOY_INTERVAL": "600"}).start()
    app.wait_log(STARTED + "1")
    until(lambda: app.exec("shipwarden-status", check=False).returncode == 0,
          "the watcher healthy", WAIT, every=0.2)

    docs = remote.push({"README.md": "How to run the app.\n"}, "docs")
    pushed = time.monotonic()
    out = app.exec("shipwarden-status", "--check-now")
    record_property("check_now_docs_s", round(time.monotonic() - pushed, 2))
    record_property("check_now_output", json.dumps(out.stdout))
    assert out.stdout.splitlines()[1] == "shipwarden watcher: healthy"
    assert f"  heads         local {docs[:8]}, remote {docs[:8]}" in out.stdout
    assert app.git("rev-parse", "HEAD").strip() == docs
    assert app.restarts == 0

    # A code push: the check restarts the container, which comes back on the new code.
    remote.push_version("2")
    pushed = time.monotonic()
    out = app.exec("shipwarden-status", "--check-now", "--json", check=False)
    app.wait_log(STARTED + "2")
    record_property("check_now_code_to_new_code_s", round(time.monotonic() - pushed, 2))
    if out.returncode == 0:  # the container may end before the command has printed
        assert json.loads(out.stdout)["status"]["state"] == "restarting"
    assert app.restarts == 1


def status_document(app):
    """The status file, read with docker cp: from a running or a stopped container."""
    done = subprocess.run(["docker", "cp", f"{app.name}:/run/shipwarden/status.json", "-"],
                          capture_output=True, stdin=subprocess.DEVNULL, timeout=120, check=True)
    with tarfile.open(fileobj=io.BytesIO(done.stdout)) as tar:
        return json.loads(tar.extractfile("status.json").read())


def test_a_killed_watcher_is_unhealthy_at_once(made, record_property):
    remote = made.remote()
    app = made.container(remote, flags=HEALTH_FLAGS,
                         env={"QUOLVAT_AUTO_DEPLOY_INTERVAL": "600"}).start()
    app.wait_log("Current HEAD")
    wait_health(app, "healthy")
    doc = status_document(app)
    pid = doc["pid"]
    # A container runs on the machine's kernel, and so on its boot clock: the health check in
    # it takes the document's ages from that clock.
    assert doc["boot_id"] == pathlib.Path("/proc/sys/kernel/random/boot_id").read_text().strip()
    assert doc["updated"]["boot"] is not None

    # Killed (what the OOM killer does): its last document still reads fresh, but the command
    # in the container's PID namespace sees the process is gone. One exec, so that nothing
    # can start another watcher between the kill and the look.
    out = app.sh(f"kill -KILL {pid}; "
                 f"while grep -qs '^State:.*[RSDT]' /proc/{pid}/status; do :; done; "
                 "shipwarden-status", check=False)
    record_property("killed_watcher_output", json.dumps(out.stdout))
    assert out.returncode == 1
    assert out.stdout.splitlines()[1] == f"  ! the watcher (pid {pid}) is not running"
    if status_document(app)["pid"] == pid:  # nobody started a new watcher meanwhile
        record_property("unhealthy", wait_health(app, "unhealthy"))



def test_a_stopped_watcher_leaves_stopped(made):
    app = made.container(made.remote()).start()
    app.wait_log("No new commits")
    app.stop()
    doc = status_document(app)
    assert (doc["state"], doc["next_check"]) == ("stopped", None)
