"""The watcher against real code hosts on loopback (tests/git_servers.py): nginx serving git
over https with basic auth, sshd serving a deploy key. Without the code-host settings the
token stays the built-in host's; with them it goes to exactly the configured host, port and
user, never where a redirect leads; a refused token is said once and the watcher recovers when
the file is fixed; a deploy key fetches from a pinned host and an unknown host key is refused
without a hang."""

import json
import time

import pytest

from entry_support import WATCHER_ARGV, Child, watcher_env
from git_servers import ELSEWHERE
from gitfixtures import git_environ
from https_world import World
from kit import SANITIZED, WAIT, until

pytestmark = pytest.mark.no_refleak  # the watcher runs as a child process

TOKEN = "tok-watched-3f0b"
USER = "deployer"
FAILED = "git fetch failed: "


def first(child, wanted, unwanted=(FAILED,)):
    """The first line that holds `wanted`; a line holding one of `unwanted` before it fails
    the test at once (a wrong outcome need not wait out the deadline)."""
    deadline = time.monotonic() + WAIT
    while True:
        line = child.wait_for("", timeout=max(0.1, deadline - time.monotonic()))
        assert not any(u in line for u in unwanted), "\n".join(child.lines)
        if wanted in line:
            return line


@pytest.fixture
def hosted(git_servers):
    """(servers, nginx, working copy, token file, start): the nginx code host taking TOKEN
    from USER, a working copy cloned from it whose origin is its https address, the token in
    a file; start(**settings) runs the watcher on it, checking every second."""
    nginx = git_servers.nginx({USER: TOKEN}, elsewhere_users={USER: TOKEN})
    work = git_servers.root / "app"
    git_servers.repos.clone(work)
    token_file = git_servers.root / "git_token"
    token_file.write_text(TOKEN + "\n")
    children = []

    def start(origin=None, **settings):
        git_servers.repos.git(work, "remote", "set-url", "origin", origin or nginx.url())
        # The watcher keeps a preloaded sanitizer runtime, its git does not (see World).
        env = git_environ(git_servers.home, base=watcher_env(work))
        env.update(QUOLVAT_AUTO_DEPLOY_REPO=str(work), QUOLVAT_AUTO_DEPLOY_INTERVAL="1",
                   **settings)
        if SANITIZED:
            env["PATH"] = f"{World._plain_git(git_servers.root)}:{env['PATH']}"
        children.append(Child(WATCHER_ARGV, env))
        return children[-1]

    yield git_servers, nginx, work, token_file, start
    for child in children:
        child.stop()


def code_host(nginx, token_file, **more):
    return dict(QUOLVAT_AUTO_DEPLOY_CODE_HOST=f"code.test:{nginx.https_port}",
                QUOLVAT_AUTO_DEPLOY_GIT_USER=USER,
                QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE=str(token_file), **more)


def test_without_the_settings_the_token_stays_the_built_in_hosts(hosted):
    servers, nginx, _, token_file, start = hosted
    child = start(QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE=str(token_file))
    first(child, "could not read Username for", unwanted=())
    assert nginx.requests() and all(r["authorization"] == "" for r in nginx.requests())


def test_the_configured_host_port_and_user_take_the_token(hosted):
    servers, nginx, work, token_file, start = hosted
    head = servers.repos.push({"README.md": "v2\n"}, "docs")
    child = start(**code_host(nginx, token_file))
    first(child, "Only non-code files changed")
    assert any(r["user"] == USER and r["status"] == "200" for r in nginx.requests())
    assert servers.repos.head(work) == head


def test_a_refused_token_is_said_once_and_the_fixed_file_recovers(hosted):
    # Rotation at the host first: the old token is refused until the file holds the new one.
    servers, nginx, _, token_file, start = hosted
    status = servers.root / "status.json"
    child = start(**code_host(nginx, token_file, QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(status)))
    first(child, "No new commits")
    nginx.set_users({USER: "tok-rotated"})
    # Two refused fetches (the second after the back-off), one line that says so.
    first(child, FAILED, unwanted=())
    first(child, FAILED, unwanted=())
    refused = [line for line in child.lines if "refused by" in line]
    assert len(refused) == 1 and str(token_file) in refused[0], "\n".join(child.lines)
    assert f"refused by code.test:{nginx.https_port};" in refused[0]
    assert TOKEN not in "\n".join(child.lines)
    until(lambda: json.loads(status.read_text())["last_error"]["reason"] == "authentication",
          "the failure's reason in the status document")
    token_file.write_text("tok-rotated\n")
    servers.repos.push({"README.md": "v3\n"}, "docs")
    first(child, "Only non-code files changed", unwanted=())


@pytest.mark.parametrize("origin, reason", [
    ("https://elsewhere.test:{https}/owner/app.git", "host"),
    ("https://code.test:{http}/owner/app.git", "port"),
    ("http://code.test:{http}/owner/app.git", "http"),
    ("https://someone@code.test:{https}/owner/app.git", "user information"),
    ("ssh://git@code.test:{https}/owner/app.git", "ssh"),
])
def test_a_token_not_used_for_the_origin_says_why(hosted, origin, reason):
    servers, nginx, _, token_file, start = hosted
    url = origin.format(https=nginx.https_port, http=nginx.http_port)
    child = start(url, **code_host(nginx, token_file))
    line = first(child, "not used", unwanted=("Checking for updates",))
    assert reason in line and "someone" not in line
    assert all(r["authorization"] == "" for r in nginx.requests())


@pytest.mark.parametrize("path", ["/redirect-after", "/redirect-first", "/to-http"])
def test_a_redirect_elsewhere_never_gets_the_token(hosted, path):
    # 302 to another host (that would take the token too) once the token was accepted, or
    # before any credential was asked for, or to the same host over plain http.
    servers, nginx, _, token_file, start = hosted
    child = start(nginx.url(f"{path}/owner/app.git"), **code_host(nginx, token_file))
    first(child, FAILED, unwanted=())
    requests = nginx.requests()
    elsewhere = [r for r in requests if r["host"] == ELSEWHERE or r["scheme"] == "http"]
    assert elsewhere, "git did not follow the redirect, so the test shows nothing"
    assert all(r["authorization"] == "" for r in elsewhere)
    if path == "/redirect-after":
        assert any(r["authorization"] for r in requests if r not in elsewhere)


@pytest.fixture
def deploy_key(git_servers):
    """(server, key, known_hosts): sshd serving the repository to one deploy key, the key as
    a secret mount often is (mode 0444), a file pinning the host key."""
    from git_servers import make_key

    key = git_servers.root / "secrets" / "deploy_key"
    key.parent.mkdir()
    server = git_servers.sshd(make_key(key, "deploy"))
    key.chmod(0o444)
    known_hosts = git_servers.root / "secrets" / "known_hosts"
    known_hosts.write_text(server.known_hosts_line() + "\n")
    return server, key, known_hosts


def ssh_settings(key, known_hosts):
    return dict(QUOLVAT_AUTO_DEPLOY_SSH_KEY_FILE=str(key),
                QUOLVAT_AUTO_DEPLOY_SSH_KNOWN_HOSTS=str(known_hosts))


def test_a_deploy_key_deploys_from_a_pinned_host(hosted, deploy_key):
    servers, _, work, _, start = hosted
    server, key, known_hosts = deploy_key
    servers.repos.push({"README.md": "v2\n"}, "docs")
    child = start(server.url(servers.repos.remote), **ssh_settings(key, known_hosts))
    first(child, "Only non-code files changed")
    assert "Accepted publickey" in server.log()
    secret = key.read_text()
    assert not [p for p in work.rglob("*") if p.is_file() and secret in p.read_text("latin-1")]


def test_an_unknown_host_key_is_refused_clearly_and_nothing_hangs(hosted, deploy_key):
    servers, _, _, _, start = hosted
    server, key, known_hosts = deploy_key
    known_hosts.write_text("")
    child = start(server.url(servers.repos.remote), **ssh_settings(key, known_hosts))
    # ssh's own words in the failure's line, then the watcher's, naming the setting.
    first(child, "Host key verification failed.", unwanted=())
    line = first(child, "QUOLVAT_AUTO_DEPLOY_SSH_KNOWN_HOSTS", unwanted=())
    assert str(known_hosts) in line
    first(child, "Checking for updates", unwanted=())  # the next cycle comes


def test_the_key_without_known_hosts_is_refused_with_one_line(hosted, deploy_key):
    servers, _, _, _, start = hosted
    server, key, _ = deploy_key
    child = start(server.url(servers.repos.remote), QUOLVAT_AUTO_DEPLOY_SSH_KEY_FILE=str(key))
    line = first(child, "QUOLVAT_AUTO_DEPLOY_SSH_KNOWN_HOSTS", unwanted=("Checking for updates",))
    assert str(key) in line
