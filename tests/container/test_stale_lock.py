"""A git killed while it holds the working copy's index lock leaves .git/index.lock behind,
and every hard reset after it fails. Here the container is killed while a commit in /app
waits for its editor (git holds the lock meanwhile), then a code push follows.

The image sets QUOLVAT_AUTO_DEPLOY_SELF_HEAL=1: the container, started again, removes the
lock before anything else runs (at its start no git of the container runs, so the lock is
stale however fresh it is), puts the file the commit had changed back, and restarts on the
new code. With the setting switched off the watcher reports the failed reset each cycle, as
it always has."""

import time

import pytest

from harness import WAIT, docker

STARTED = "app: started version="
LOCK = "/app/.git/index.lock"


def take_lock_and_die(app):
    """A commit that waits for its editor holds the lock, then the container is killed with
    everything in it, at once: the lock is seconds old when the container starts again."""
    docker("exec", "-d", app.name, "sh", "-c",
           "cd /app && echo '# local' >> .gitignore && GIT_EDITOR='sleep 600;:' "
           "exec git -c user.name=ops -c user.email=ops@x commit -aq")
    deadline = time.monotonic() + WAIT
    while app.exec("test", "-f", LOCK, check=False).returncode != 0:
        assert time.monotonic() < deadline, "git took no index lock"
        time.sleep(0.1)
    app.kill("KILL")
    app.wait_state(lambda s: not s["Running"])


@pytest.mark.parametrize("self_heal", [True, False], ids=["image-default", "self-heal-off"])
def test_lock_of_a_killed_git(made, self_heal):
    remote = made.remote()
    env = {} if self_heal else {"QUOLVAT_AUTO_DEPLOY_SELF_HEAL": ""}
    app = made.container(remote, env=env).start()
    app.wait_log(STARTED + "1")
    app.wait_log("No new commits")
    take_lock_and_die(app)

    remote.push_version("2")
    app.start()
    if self_heal:
        removed, _ = app.wait_log(f"Start-up repair: removed stale lock {LOCK} (no git of this "
                                  "container runs at its start)")
        app.wait_log("Start-up repair: an update was cut short, resetting the working copy to "
                     "HEAD")
        started, _ = app.wait_log(STARTED + "1", count=2)
        assert removed < started  # before the application starts
        app.wait_log(STARTED + "2")
        assert app.exec("test", "-e", LOCK, check=False).returncode != 0
        assert "# local" not in app.read("/app/.gitignore")
        assert not [line for line in app.logs() if "git reset --hard failed" in line]
    else:
        app.wait_log(f"git reset --hard failed: fatal: Unable to create '{LOCK}'", count=2)
        assert not [line for line in app.logs() if STARTED + "2" in line]
        assert app.exec("test", "-f", LOCK, check=False).returncode == 0
