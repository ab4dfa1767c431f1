"""A git killed while it holds the working copy's index lock leaves .git/index.lock behind,
and every hard reset after it fails. Here the container is killed while a commit in /app
waits for its editor (git holds the lock meanwhile), then a code push follows.

With QUOLVAT_AUTO_DEPLOY_SELF_HEAL=1 the container, started again, removes the lock (no git
can hold it there: every process of the old start ended with it) and restarts on the new
code; without the setting the watcher reports the failed reset each cycle, as it always has."""

import time

import pytest

from harness import WAIT, docker

STARTED = "app: started version="
LOCK = "/app/.git/index.lock"


def take_lock_and_die(app):
    """A commit that waits for its editor holds the lock; the lock is dated a minute back
    (the time a container takes to be noticed and started again), then the container is
    killed with everything in it."""
    docker("exec", "-d", app.name, "sh", "-c",
           "cd /app && echo '# local' >> .gitignore && GIT_EDITOR='sleep 600;:' "
           "exec git -c user.name=ops -c user.email=ops@x commit -aq")
    deadline = time.monotonic() + WAIT
    while app.exec("test", "-f", LOCK, check=False).returncode != 0:
        assert time.monotonic() < deadline, "git took no index lock"
        time.sleep(0.1)
    app.exec("touch", "-d", "1 minute ago", LOCK)
    app.kill("KILL")
    app.wait_state(lambda s: not s["Running"])


@pytest.mark.parametrize("self_heal", [True, False], ids=["self-heal", "default"])
def test_lock_of_a_killed_git(made, self_heal):
    remote = made.remote()
    env = {"QUOLVAT_AUTO_DEPLOY_SELF_HEAL": "1"} if self_heal else {}
    app = made.container(remote, env=env).start()
    app.wait_log(STARTED + "1")
    app.wait_log("No new commits")
    take_lock_and_die(app)

    remote.push_version("2")
    app.start()
    if self_heal:
        app.wait_log(f"Self-heal: removed stale lock {LOCK} (")
        app.wait_log(STARTED + "2")
        assert app.exec("test", "-e", LOCK, check=False).returncode != 0
    else:
        app.wait_log(f"git reset --hard failed: fatal: Unable to create '{LOCK}'", count=2)
        assert not [line for line in app.logs() if STARTED + "2" in line]
        assert app.exec("test", "-f", LOCK, check=False).returncode == 0
