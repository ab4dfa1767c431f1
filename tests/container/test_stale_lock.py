"""A git killed while it holds the working copy's index lock leaves .git/index.lock behind,
and every hard reset after it fails. Here the container is killed while a commit in /app
waits for its editor (git holds the lock meanwhile), then a code push follows.

The image sets QUOLVAT_AUTO_DEPLOY_SELF_HEAL=1. The lock is not the watcher's (the update
journal has no update that was cut short), so the container's start leaves it, and the edit
beside it, as they are, with one line; the watcher removes it before a reset once it is ten
seconds old and no running git can hold it, and the update then puts the edited file back and
restarts on the new code. With the setting switched off the watcher reports the failed reset
each cycle, as it always has."""

import pytest

from harness import docker
from kit import until

STARTED = "app: started version="
LOCK = "/app/.git/index.lock"


def take_lock_and_die(app):
    """A commit that waits for its editor holds the lock, then the container is killed with
    everything in it, at once: the lock is seconds old when the container starts again."""
    docker("exec", "-d", app.name, "sh", "-c",
           "cd /app && echo '# local' >> .gitignore && GIT_EDITOR='sleep 600;:' "
           "exec git -c user.name=ops -c user.email=ops@x commit -aq")
    until(lambda: app.exec("test", "-f", LOCK, check=False).returncode == 0,
          "git taking the index lock", every=0.1)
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
        left, _ = app.wait_log(f"Start-up repair: leaving {LOCK} as it is: no update of the "
                               "watcher's was cut short (another git may hold it)")
        started, _ = app.wait_log(STARTED + "1", count=2)
        assert left < started  # said before the application starts
        removed, _ = app.wait_log(f"Self-heal: removed stale lock {LOCK} (")
        app.wait_log(STARTED + "2")
        assert app.exec("test", "-e", LOCK, check=False).returncode != 0
        assert "# local" not in app.read("/app/.gitignore")
        # Only resets before the lock's removal met it.
        failed = [t for t, line in app.timed_logs() if "git reset --hard failed" in line]
        assert all(t < removed for t in failed), failed
    else:
        app.wait_log(f"git reset --hard failed: fatal: Unable to create '{LOCK}'", count=2)
        assert not [line for line in app.logs() if STARTED + "2" in line]
        assert app.exec("test", "-f", LOCK, check=False).returncode == 0
