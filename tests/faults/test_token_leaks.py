"""Where the origin credential goes, against real git talking smart http to `git
http-backend` on loopback (loopback_git.py): the origin URL is the production one on the
code-hosting host, and only this test's git configuration routes it to 127.0.0.1.

The token reaches the server only in the Authorization header and only for fetch and
ls-remote; a redirect to another port never receives it; during a hanging fetch no command
line of the git processes holds it; afterwards neither .git/, the watcher's output nor git's
traces hold it, raw or base64."""

import os
import pathlib
import re
import signal
import threading
import time

import pytest

import faultkit  # (first: the sibling fixture modules)
import shipwarden
from entry_support import WATCHER_ARGV, Child, watcher_env
from gitfixtures import git
from kit import until
from loopback_git import CodeHost, secret_forms

TOKEN = "tok-faults-7f3e91"
FORMS = secret_forms(TOKEN)
HOST = shipwarden._CODE_HOST
ORIGIN = f"https://{HOST}/owner/app.git"
UPLOAD_PACK = ("/owner/app.git/info/refs?service=git-upload-pack", "/owner/app.git/git-upload-pack")

pytestmark = pytest.mark.no_refleak


def leaks_in(text):
    return sorted(f for f in FORMS if f in text)


@pytest.fixture
def credential(monkeypatch):
    monkeypatch.setattr(shipwarden, "origin_credential", TOKEN)


def assert_only_upload_pack_authenticates(requests):
    assert requests
    for r in requests:
        where = r.carries(FORMS)
        assert where in (None, "authorization"), (r.method, r.path)
        if where:
            assert r.phase in ("fetch", "ls-remote") and r.path.startswith(UPLOAD_PACK), r.path


@pytest.mark.slow
def test_watcher_deploys_through_the_code_host_and_leaves_no_trace_of_the_token(https_world):
    host = https_world.serve(TOKEN)
    host.phase = "fetch"  # the watcher's only network commands are fetch and ls-remote
    trace, curl_trace = https_world.tmp / "trace.txt", https_world.tmp / "curl.txt"
    env = watcher_env(https_world.work, QUOLVAT_AUTO_DEPLOY_GIT_TOKEN=TOKEN,
                      GIT_TRACE=str(trace), GIT_TRACE_CURL=str(curl_trace))
    with Child(WATCHER_ARGV, env) as watcher:
        watcher.wait_for("No new commits")
        new = https_world.push("app.py", "print('v2')\n")
        watcher.wait_for("Code changes require restart")
        assert watcher.proc.wait(timeout=30) == -signal.SIGTERM
    output = "\n".join(watcher.lines)
    assert git(https_world.work, "rev-parse", "HEAD").strip() == new
    assert "git fetch failed" not in output
    assert any(r.authorization for r in host.requests), "the token was never used"
    assert_only_upload_pack_authenticates(host.requests)
    assert leaks_in(output) == []
    assert https_world.dot_git_leaks(FORMS) == []
    assert git(https_world.work, "remote", "get-url", "origin").strip() == ORIGIN
    assert trace.stat().st_size and leaks_in(trace.read_text(errors="replace")) == []
    curl = curl_trace.read_text(errors="replace")
    assert "Authorization: Basic <redacted>" in curl and leaks_in(curl) == []


def test_only_fetch_and_ls_remote_carry_the_token(https_world, credential, monkeypatch):
    host = https_world.serve(TOKEN)
    monkeypatch.setenv("GIT_TRACE", "1")
    monkeypatch.setenv("GIT_TRACE_CURL", "1")
    repo = str(https_world.work)
    errors = []
    for phase, args in [("ls-remote", ["ls-remote", "origin", "main"]),
                        ("fetch", ["fetch", "origin", "main", "--tags"]),
                        ("push", ["push", "origin", "HEAD:refs/heads/other"]),
                        ("remote show", ["remote", "show", "origin"]),
                        ("pull", ["pull", "--ff-only", "origin", "main"])]:
        host.phase = phase
        rc, out, err = shipwarden.run_git(args, repo)
        assert (rc == 0) == (phase in ("ls-remote", "fetch")), (phase, err[-300:])
        errors.append(out + err)
    assert {r.phase for r in host.requests} == {"ls-remote", "fetch", "push", "remote show",
                                               "pull"}
    assert_only_upload_pack_authenticates(host.requests)
    assert all(leaks_in(text) == [] for text in errors)
    assert "trace: " in errors[0]  # GIT_TRACE=1 output is what err holds
    assert https_world.dot_git_leaks(FORMS) == []


def test_redirect_to_another_port_never_receives_the_token(https_world, credential):
    elsewhere = CodeHost(https_world.certificate, https_world.bare.parent.parent,
                         "not-the-token", mode="refuse")
    https_world.servers.append(elsewhere)
    host = https_world.serve(TOKEN, mode="redirect",
                             redirect_to=f"https://127.0.0.1:{elsewhere.port}")
    https_world.proxy.routes[f"127.0.0.1:{elsewhere.port}"] = elsewhere.port
    rc, out, err = shipwarden.run_git(["ls-remote", "origin", "main"], str(https_world.work))
    assert rc != 0 and leaks_in(out + err) == []
    assert any(r.authorization for r in host.requests)
    assert elsewhere.requests, "git did not follow the redirect, so the test shows nothing"
    assert all(r.carries(FORMS) is None for r in elsewhere.requests)


def alive_as(pid, name):
    """Still running under that name; a zombie (killed, not yet reaped) is not."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
        return stat.rsplit(")", 1)[1].split()[0] != "Z" and \
            pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == name
    except (OSError, IndexError):
        return False


@pytest.mark.slow
def test_hanging_fetch_shows_no_token_on_any_command_line(https_world, credential):
    host = https_world.serve(TOKEN, mode="hang")
    host.phase = "fetch"
    result, seen = [], {}
    runner = threading.Thread(target=lambda: result.append(
        shipwarden.run_git(["fetch", "origin", "main"], str(https_world.work), timeout=4)))
    runner.start()
    try:
        assert host.hanging.wait(20), "the fetch never reached the server"
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            seen.update(faultkit.process_group_of(os.getpid()))
            time.sleep(0.05)
        runner.join(30)
        assert result == [(-1, "", "git fetch origin main timed out after 4s")]
        names = sorted({name for name, _, _ in seen.values()})
        assert "git" in names and "git-remote-http" in names, names
        assert [n for n, cmd, _ in seen.values() if leaks_in(cmd.decode("latin-1"))] == []
        # No environment holds it either: git's processes have the path of a file in a
        # directory of the watcher's own, which is gone once the command has ended.
        holders = sorted({n for n, _, env in seen.values() if TOKEN.encode() in env})
        assert holders == []
        files = {f for _, _, env in seen.values() for f in re.findall(
            rb"(?:^|\0)SHIPWARDEN_GIT_TOKEN_FILE=([^\0]+)", env)}
        assert len(files) == 1, files
        assert not os.path.exists(files.pop())
        # The time-out ends git together with its transport helper: none of the processes
        # of the fetch is left running (a killed process may take a moment to finish dying).
        def survivors():
            return sorted(seen[p][1].replace(b"\0", b" ").decode().strip() for p in seen
                          if alive_as(p, seen[p][0]))

        until(lambda: not survivors(), lambda: f"no process of the fetch left running: "
              f"{survivors()}", timeout=10)
        print(f"processes seen during the hang: {names}; alive after the time-out: "
              f"{survivors()}")
        assert survivors() == []
    finally:
        host.release.set()
        runner.join(30)
        for p, (name, _, _) in seen.items():  # our own descendants, by pid
            if alive_as(p, name):
                os.kill(p, signal.SIGKILL)
    assert https_world.dot_git_leaks(FORMS) == []


def test_insteadof_rewrite_away_from_the_code_host_takes_no_token(https_world, credential):
    """git applies url.<base>.insteadOf before it asks for a credential, so the request
    is scoped to the rewritten URL: the helper, configured for the code host's URL, is
    never consulted, and the token does not follow the rewrite."""
    host = https_world.serve(TOKEN, routed=False)
    https_world.configure(
        f'[url "https://127.0.0.1:{host.port}/"]\n\tinsteadOf = https://{HOST}/\n')
    rc, out, err = shipwarden.run_git(["ls-remote", "origin", "main"], str(https_world.work))
    assert rc != 0 and leaks_in(out + err) == []
    assert host.requests and all(r.authorization is None for r in host.requests)
