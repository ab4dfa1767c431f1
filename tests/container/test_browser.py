"""Chromium on a profile kept on a volume: it opens the profile again after a watcher restart
of the same container, and in a new container that keeps the host name (compose's fixed
`hostname:`). A new container with another host name is refused the profile (the lock names
the old container) until the application releases the stale lock."""

import os
import pathlib

import yaml

from harness import BROWSER_IMAGE, docker

STARTED = "app: started version="
RUNNING = "app: browser running"
BROWSER = ["python3.14", "-m", "app", "browser"]
COMPOSE = pathlib.Path(__file__).resolve().parents[2] / "deploy" / "compose.yaml"
# The host name that deploy/compose.yaml fixes for the service.
HOSTNAME = yaml.safe_load(COMPOSE.read_text())["services"]["app"]["hostname"]


def lock_of(volume):
    data = pathlib.Path(docker("volume", "inspect", "--format", "{{.Mountpoint}}", volume)
                        .stdout.strip())
    lock = data / "sitenests" / "site" / "user_data" / "SingletonLock"
    return os.readlink(lock) if os.path.islink(lock) else None


def test_browser_profile_across_restarts_and_new_containers(made, record_property):
    remote = made.remote()
    volume = made.volume()

    def browser(hostname=None, **options):
        return made.container(remote, image=BROWSER_IMAGE, volumes=[f"{volume}:/data"],
                              hostname=hostname, command=BROWSER, **options).start()

    first = browser(HOSTNAME)
    first.wait_log(RUNNING)
    running_lock = lock_of(volume)
    assert running_lock.startswith(HOSTNAME + "-")

    # The watcher's restart: same container, same host name.
    remote.push_version("2")
    first.wait_log(STARTED + "2")
    first.wait_log(RUNNING, count=2)

    # docker stop leaves the lock (Chromium ends by SIGTERM without removing it) ...
    first.stop()
    record_property("lock_after_docker_stop", lock_of(volume))
    assert lock_of(volume) is not None
    first.remove()
    # ... and a new container with the same host name opens the profile all the same.
    second = browser(HOSTNAME)
    second.wait_log(RUNNING)

    # Killed, and re-created without a fixed host name: refused, exit 21.
    second.kill("KILL")
    record_property("lock_after_docker_kill", lock_of(volume))
    second.remove()
    third = browser(restart=None)
    line = third.wait_log("app: browser exited")[1]
    record_property("new_host_name", line.split("app: ", 1)[1][:90])
    assert "browser exited 21" in line and f"on another computer ({HOSTNAME})" in line
    third.remove()

    # The application releases the stale lock first (the volume is this container's alone).
    fourth = browser(env={"APP_RELEASE_STALE_LOCK": "1"})
    fourth.wait_log("app: release_stale_lock: True")
    fourth.wait_log(RUNNING)
    hostname = fourth.inspect()["Config"]["Hostname"]
    assert lock_of(volume).startswith(hostname + "-")
