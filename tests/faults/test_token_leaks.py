"""Where the origin credential goes, against real git talking smart http to `git
http-backend` on loopback (loopback_git.py): the origin URL is the production one on the
code-hosting host, and only this test's git configuration routes it to 127.0.0.1.

The token reaches the server only in the Authorization header and only for fetch and
ls-remote; a redirect to another port never receives it; during a hanging fetch no command
line of the git processes holds it; afterwards neither .git/, the watcher's output nor git's
traces hold it, raw or base64."""

import os
import pathlib
import shutil
import signal
import threading
import time

import pytest

import faultkit  # noqa: F401  (first: the sibling fixture modules)
import shipwarden
from kit import SANITIZED
from entry_support import WATCHER_ARGV, Child, watcher_env
from gitfixtures import Repos, git, isolate_git
from loopback_git import CodeHost, Proxy, make_certificate, secret_forms

TOKEN = "tok-faults-7f3e91"
FORMS = secret_forms(TOKEN)
HOST = shipwarden._CODE_HOST
ORIGIN = f"https://{HOST}/owner/app.git"
UPLOAD_PACK = ("/owner/app.git/info/refs?service=git-upload-pack", "/owner/app.git/git-upload-pack")

pytestmark = [
    pytest.mark.no_refleak,
    pytest.mark.skipif(shutil.which("openssl") is None, reason="needs openssl"),
    pytest.mark.skipif(SANITIZED, reason="git's https helper under the preloaded sanitizer runtime"),
]


def leaks_in(text):
    return sorted(f for f in FORMS if f in text)


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return make_certificate(tmp_path_factory.mktemp("tls"), HOST)


class World:
    def __init__(self, monkeypatch, tmp_path, certificate):
        isolate_git(monkeypatch, tmp_path)
        for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                     "no_proxy", "NO_PROXY", "GIT_SSL_CAINFO"):
            monkeypatch.delenv(name, raising=False)
        self.tmp, self.certificate, self.servers = tmp_path, certificate, []
        self.repos = Repos(tmp_path, {"app.py": "print('v1')\n"},
                           remote=tmp_path / "srv" / "owner" / "app.git", work="app")
        self.dev, self.bare, self.work = self.repos.dev, self.repos.remote, self.repos.work
        git(self.work, "remote", "set-url", "origin", ORIGIN)
        self.gitconfig = tmp_path / "gitconfig"

    def serve(self, mode="serve", routed=True, **kwargs):
        """Starts the code host; routed: through the proxy under the host's own name."""
        host = CodeHost(self.certificate, self.bare.parent.parent, TOKEN, mode, **kwargs)
        self.servers.append(host)
        if routed:
            self.proxy = Proxy({f"{HOST}:443": host.port})
            self.servers.append(self.proxy)
            self.configure(f"[http]\n\tproxy = http://127.0.0.1:{self.proxy.port}\n")
        return host

    def configure(self, text):
        self.gitconfig.write_text(f"[http]\n\tsslCAInfo = {self.certificate[0]}\n" + text)

    def push(self, path, text):
        return self.repos.push({path: text}, "change " + path)

    def dot_git_leaks(self):
        found = []
        for p in (self.work / ".git").rglob("*"):
            if p.is_file() and leaks_in(p.read_bytes().decode("latin-1")):
                found.append(str(p.relative_to(self.work)))
        return found

    def close(self):
        for s in self.servers:
            s.close()


@pytest.fixture
def world(monkeypatch, tmp_path, certificate):
    w = World(monkeypatch, tmp_path, certificate)
    yield w
    w.close()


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
def test_watcher_deploys_through_the_code_host_and_leaves_no_trace_of_the_token(world):
    host = world.serve()
    host.phase = "fetch"  # the watcher's only network commands are fetch and ls-remote
    trace, curl_trace = world.tmp / "trace.txt", world.tmp / "curl.txt"
    env = watcher_env(world.work, QUOLVAT_AUTO_DEPLOY_GIT_TOKEN=TOKEN, GIT_TRACE=str(trace),
                      GIT_TRACE_CURL=str(curl_trace))
    with Child(WATCHER_ARGV, env) as watcher:
        watcher.wait_for("No new commits")
        new = world.push("app.py", "print('v2')\n")
        watcher.wait_for("Code changes require restart")
        assert watcher.proc.wait(timeout=30) == -signal.SIGTERM
    output = "\n".join(watcher.lines)
    assert git(world.work, "rev-parse", "HEAD").strip() == new
    assert "git fetch failed" not in output
    assert any(r.authorization for r in host.requests), "the token was never used"
    assert_only_upload_pack_authenticates(host.requests)
    assert leaks_in(output) == []
    assert world.dot_git_leaks() == []
    assert git(world.work, "remote", "get-url", "origin").strip() == ORIGIN
    assert trace.stat().st_size and leaks_in(trace.read_text(errors="replace")) == []
    curl = curl_trace.read_text(errors="replace")
    assert "Authorization: Basic <redacted>" in curl and leaks_in(curl) == []


def test_only_fetch_and_ls_remote_carry_the_token(world, credential, monkeypatch):
    host = world.serve()
    monkeypatch.setenv("GIT_TRACE", "1")
    monkeypatch.setenv("GIT_TRACE_CURL", "1")
    repo = str(world.work)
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
    assert world.dot_git_leaks() == []


def test_redirect_to_another_port_never_receives_the_token(world, credential):
    elsewhere = CodeHost(world.certificate, world.bare.parent.parent, "not-the-token",
                         mode="refuse")
    world.servers.append(elsewhere)
    host = world.serve(mode="redirect", redirect_to=f"https://127.0.0.1:{elsewhere.port}")
    world.proxy.routes[f"127.0.0.1:{elsewhere.port}"] = elsewhere.port
    rc, out, err = shipwarden.run_git(["ls-remote", "origin", "main"], str(world.work))
    assert rc != 0 and leaks_in(out + err) == []
    assert any(r.authorization for r in host.requests)
    assert elsewhere.requests, "git did not follow the redirect, so the test shows nothing"
    assert all(r.carries(FORMS) is None for r in elsewhere.requests)


def process_group_of(pid):
    """Every process whose ancestry leads to `pid`, as {pid: (name, cmdline, environ)}."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
                parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
    found = {}
    for p in parents:
        q = p
        while q in parents and q not in (0, 1, pid):
            q = parents[q]
        if q == pid and p != pid:
            try:
                found[p] = (pathlib.Path(f"/proc/{p}/comm").read_text().strip(),
                            pathlib.Path(f"/proc/{p}/cmdline").read_bytes(),
                            pathlib.Path(f"/proc/{p}/environ").read_bytes())
            except OSError:
                continue
    return found


def alive_as(pid, name):
    """Still running under that name; a zombie (killed, not yet reaped) is not."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
        return stat.rsplit(")", 1)[1].split()[0] != "Z" and \
            pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == name
    except (OSError, IndexError):
        return False


@pytest.mark.slow
def test_hanging_fetch_shows_no_token_on_any_command_line(world, credential):
    host = world.serve(mode="hang")
    host.phase = "fetch"
    result, seen = [], {}
    runner = threading.Thread(target=lambda: result.append(
        shipwarden.run_git(["fetch", "origin", "main"], str(world.work), timeout=4)))
    runner.start()
    try:
        assert host.hanging.wait(20), "the fetch never reached the server"
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            seen.update(process_group_of(os.getpid()))
            time.sleep(0.05)
        runner.join(30)
        assert result == [(-1, "", "git fetch origin main timed out after 4s")]
        names = sorted({name for name, _, _ in seen.values()})
        assert "git" in names and "git-remote-http" in names, names
        assert [n for n, cmd, _ in seen.values() if leaks_in(cmd.decode("latin-1"))] == []
        # The environment is where the credential travels; it is readable only by the same
        # user (and root), unlike a command line.
        holders = sorted({n for n, _, env in seen.values() if TOKEN.encode() in env})
        assert holders and all(n.startswith("git") for n in holders), holders
        # The time-out ends git together with its transport helper: none of the processes
        # that held the token in their environment is left running (a killed process may
        # take a moment to finish dying).
        def survivors():
            return sorted(seen[p][1].replace(b"\0", b" ").decode().strip() for p in seen
                          if alive_as(p, seen[p][0]))

        deadline = time.monotonic() + 10
        while survivors() and time.monotonic() < deadline:
            time.sleep(0.05)
        print(f"processes seen during the hang: {names}; alive after the time-out: "
              f"{survivors()}; holding the token in their environment: {holders}")
        assert survivors() == []
    finally:
        host.release.set()
        runner.join(30)
        for p, (name, _, _) in seen.items():  # our own descendants, by pid
            if alive_as(p, name):
                os.kill(p, signal.SIGKILL)
    assert world.dot_git_leaks() == []


def test_insteadof_rewrite_away_from_the_code_host_takes_no_token(world, credential):
    """git applies url.<base>.insteadOf before it asks for a credential, so the request
    is scoped to the rewritten URL: the helper, configured for the code host's URL, is
    never consulted, and the token does not follow the rewrite."""
    host = world.serve(routed=False)
    world.configure(f'[url "https://127.0.0.1:{host.port}/"]\n\tinsteadOf = https://{HOST}/\n')
    rc, out, err = shipwarden.run_git(["ls-remote", "origin", "main"], str(world.work))
    assert rc != 0 and leaks_in(out + err) == []
    assert host.requests and all(r.authorization is None for r in host.requests)
