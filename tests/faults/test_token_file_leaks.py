"""The token file against real git and a loopback code host that checks the credential
(loopback_git.py): a watcher started once follows the file through a rotation and a removal,
and the token shows in no log line, command line, process environment or .git/."""

import base64
import os
import pathlib
import signal
import threading

import pytest

import faultkit  # (first: the sibling fixture modules)
from entry_support import WATCHER_ARGV, Child, watcher_env
from gitfixtures import git
from loopback_git import USER, secret_forms

OLD, NEW = "tok-file-5a1c09", "tok-file-e7b342"
FORMS = secret_forms(OLD) | secret_forms(NEW)

pytestmark = pytest.mark.no_refleak


def basic(token):
    return "Basic " + base64.b64encode(f"{USER}:{token}".encode()).decode()


def leaks_in(data):
    text = data.decode("latin-1") if isinstance(data, bytes) else data
    return sorted(f for f in FORMS if f in text)


class Sampler:
    """Reads the command line and environment of every descendant of this process, over
    and over, until stopped: what anyone on the machine could have seen while git ran."""

    def __init__(self):
        self.seen, self.stop = {}, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            for pid, (name, cmdline, environ) in faultkit.process_group_of(os.getpid()).items():
                self.seen.setdefault((pid, name), set()).add((cmdline, environ))

    def close(self):
        self.stop.set()
        self.thread.join(30)


def write_secret(path, token):
    """As an orchestrator updates a secret: the new file renamed over the old one."""
    fresh = path.with_name(".next")
    fresh.write_text(token + "\n")
    fresh.chmod(0o400)
    fresh.replace(path)


@pytest.mark.slow
def test_a_running_watcher_follows_the_token_file_and_leaves_no_trace(https_world):
    host = https_world.serve(OLD)
    host.good = basic(OLD)
    secret = https_world.tmp / "secrets" / "git_token"
    secret.parent.mkdir()
    write_secret(secret, OLD)
    env = watcher_env(https_world.work, QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE=str(secret))
    assert not leaks_in(repr(env))
    sampler = Sampler()
    try:
        with Child(WATCHER_ARGV, env) as watcher:
            watcher.wait_for("No new commits")
            own_environ = pathlib.Path(f"/proc/{watcher.proc.pid}/environ").read_bytes()

            # Rotation: the host now takes only the new token; the next fetch brings it.
            host.good = basic(NEW)
            write_secret(secret, NEW)
            rotated = len(host.requests)
            new = https_world.push("README.md", "v2\n")
            watcher.wait_for("Only non-code files changed")
            assert git(https_world.work, "rev-parse", "HEAD").strip() == new
            assert basic(NEW) in [r.authorization for r in host.requests[rotated:]]

            # Removal: one line, then fetches without a credential, cycle after cycle.
            secret.unlink()
            missing = watcher.wait_for("Token file")
            removed = len(host.requests)
            for _ in range(3):
                watcher.wait_for("git fetch failed")
            assert host.requests[removed:] and not any(
                r.authorization for r in host.requests[removed:])

            # Back again: the restored file is used at once, up to a restart.
            write_secret(secret, NEW)
            again = watcher.wait_for("Token file")
            https_world.push("app.py", "print('v2')\n")
            watcher.wait_for("Code changes require restart")
            assert watcher.proc.wait(timeout=30) == -signal.SIGTERM
        output = "\n".join(watcher.output())
    finally:
        sampler.close()

    assert missing.endswith(f"Token file {secret} is missing, fetching without a credential")
    assert again.endswith(f"Token file {secret} holds a token again, fetching with it")
    assert output.count("Token file") == 2, output
    assert leaks_in(output) == [] and leaks_in(own_environ) == []
    assert https_world.dot_git_leaks(FORMS) == []
    # Every git process was seen, and none showed the token on its command line or in its
    # environment: git's children have the path of a private copy that lives as long as the
    # fetch (the credential helper's shell reads it).
    names = {name for _, name in sampler.seen}
    assert {"git", "git-remote-http"} <= names, names
    assert [name for (_, name), views in sampler.seen.items()
            if any(leaks_in(cmdline) for cmdline, _ in views)] == []
    holders = {(pid, name) for (pid, name), views in sampler.seen.items()
               if any(leaks_in(environ) for _, environ in views)}
    assert holders == set()
    assert any(b"SHIPWARDEN_GIT_TOKEN_FILE=" in environ
               for views in sampler.seen.values() for _, environ in views)
