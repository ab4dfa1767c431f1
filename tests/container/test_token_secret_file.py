"""The access token as a secret file in a real container: a folder mounted read-only at
/run/secrets, as orchestrators mount their secrets, holds git_token, and
QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE names it. The origin is the production https address,
served on the container's own loopback (https_remote.py) by a code host that accepts only the
token it currently holds.

One watcher, never restarted: it authenticates from the file, fails once the host revokes the
old token, uses the rotated file at its next fetch, reports a removed file once and fetches
without a credential, then takes the restored file. The token shows in no `docker logs`
line, no `docker inspect` field, no file under /app/.git, no command line sampled meanwhile,
and the environment of none of the container's processes, a fetch under way included."""

import os
import shutil
import time

import pytest

from harness import WAIT
from https_remote import HttpsRemote, make_secrets, secret_forms
from kit import until

OLD, NEW = "tok-secret-file-3b7d21", "tok-secret-file-9c04ae"
FORMS = secret_forms(OLD) | secret_forms(NEW)
SECRET = "/run/secrets/git_token"
REPORT_LAG_S = 1.5  # the code host writes its report every second

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="needs openssl")


def leaks(text):
    return sorted(form for form in FORMS if form in text)


def replace(path, token):
    """The file renamed over the old one, as secret volumes are updated: never half-written."""
    fresh = path.with_name(f".{path.name}.next")
    fresh.write_text(token + "\n")
    fresh.chmod(0o400)
    os.replace(fresh, path)


# Every process of the container: pid, whether its environment holds a form of a token (the
# forms come from a mounted file, so that they are on no command line), and its command line.
PROCESSES = r"""
import os, pathlib
forms = pathlib.Path("/secrets/forms").read_text().split()
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
        environ = pathlib.Path(f"/proc/{pid}/environ").read_bytes().decode("latin-1")
    except OSError:
        continue
    if pid != str(os.getpid()) and argv:
        print(pid, int(any(f in environ for f in forms)), argv.replace(b"\0", b" ").decode())
"""


def processes(app):
    rows = []
    for line in app.exec("python3.14", "-c", PROCESSES).stdout.splitlines():
        pid, holds, argv = line.split(" ", 2)
        rows.append((pid, holds == "1", argv))
    return rows


def watcher_pid(app):
    [pid] = [pid for pid, _, argv in processes(app) if "shipwarden-watch.py" in argv]
    return pid


def requests_after(site, start, done):
    """The code host's requests from index `start` on, once `done(requests)` holds or the
    wait is over: its report runs up to a second behind."""
    seen = []

    def holds():
        seen[:] = site.requests()[start:]
        return done(seen)

    try:
        until(holds, "the code host's report", WAIT, every=0.5)
    except AssertionError:
        pass  # the caller's checks say what is missing
    return seen


def settled_count(site):
    """How many requests the code host has seen, once its report has caught up."""
    time.sleep(REPORT_LAG_S)
    return len(site.requests())


def sample(site, seconds):
    """Command lines sampled for `seconds` against the token the code host holds now."""
    site.app.sh("rm -f /tmp/sampler.json")
    site.sample_command_lines(seconds)
    return site.sampled(timeout=seconds + 60)


def test_a_mounted_secret_file_is_followed_through_rotation_and_removal(made, tmp_path,
                                                                        record_property):
    remote = made.remote()
    server = make_secrets(tmp_path / "server", OLD)  # what the code host accepts
    (server / "forms").write_text("\n".join(sorted(FORMS)) + "\n")
    mounted = tmp_path / "run-secrets"
    mounted.mkdir()
    replace(mounted / "git_token", OLD)
    site = HttpsRemote(made, remote, server, volumes=[f"{mounted}:/run/secrets:ro"],
                       env={"QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE": SECRET})
    app = site.app.start()
    site.serve()
    app.wait_log("No new commits")
    watcher = watcher_pid(app)
    samples = [sample(site, 4)]  # fetches with the old token

    # The host revokes the old token: fetches fail; the rotated file is used at the next one.
    replace(server / "token", NEW)
    app.wait_log("git fetch failed")
    revoked = settled_count(site)
    replace(mounted / "git_token", NEW)
    site.app.sh("rm -f /tmp/sampler.json")
    site.sample_command_lines(15)
    docs = remote.push({"README.md": "Docs.\n"}, "docs")
    app.wait_log("Only non-code files changed (['README.md']), no restart needed")
    assert app.git("rev-parse", "HEAD").strip() == docs
    assert any(r["authorized"] for r in requests_after(site, revoked, lambda rs: any(
        r["authorized"] for r in rs)))

    # Removed: one line, then fetches without a credential; restored: used again.
    failed_before = sum("git fetch failed" in line for line in app.logs())
    (mounted / "git_token").unlink()
    app.wait_log(f"Token file {SECRET} is missing, fetching without a credential")
    removed = settled_count(site)  # the last authenticated fetch was before the line
    app.wait_log("git fetch failed", count=failed_before + 2)
    unauthenticated = requests_after(site, removed, lambda rs: len(rs) >= 2)
    assert len(unauthenticated) >= 2 and not any(r["authorized"] for r in unauthenticated)
    replace(mounted / "git_token", NEW)
    app.wait_log(f"Token file {SECRET} holds a token again, fetching with it")
    later = remote.push({"README.md": "More docs.\n"}, "more docs")
    app.wait_log("Only non-code files changed (['README.md']), no restart needed", count=2)
    assert app.git("rev-parse", "HEAD").strip() == later

    # One watcher throughout: no restart picked up the new token.
    assert app.restarts == 0 and watcher_pid(app) == watcher
    log = app.logs()
    assert sum("Token file" in line for line in log) == 2, log
    samples.append(site.sampled(timeout=60))
    record_property("cmdline_samples", [s["samples"] for s in samples])
    record_property("git_processes_sampled", [s["git_processes"] for s in samples])
    assert all(s["git_processes"] > 0 and s["hits"] == [] for s in samples), samples

    # Nowhere else: logs, inspect, .git, and the environment of every process (the
    # supervisor, the watcher, the application, a fetch under way).
    assert leaks("\n".join(log)) == []
    assert leaks(str(app.inspect())) == []
    grep = app.sh("grep -r -l -F -f /secrets/forms /app/.git", check=False)
    assert grep.returncode == 1 and grep.stdout == "", grep.stdout
    rows = processes(app)
    for key in ("entrypoint.sh", "shipwarden-watch.py", "python3.14 -m app"):
        assert [argv for _, holds, argv in rows if key in argv and not holds], (key, rows)
    # Not even a fetch under way: git's children have the path of a private copy instead.
    assert [argv for _, holds, argv in rows if holds] == []
    environ = app.read(f"/proc/{watcher}/environ").split("\0")
    assert f"QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE={SECRET}" in environ
