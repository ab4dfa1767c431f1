"""The real code hosts of the credential tests (tests/git_servers.py), driven by plain git.
nginx: the right basic credential is taken and others refused, a new password counts at once,
and its redirects and its plain http port are real places that would take a credential, so
that a test seeing none arrive there shows something. sshd: a deploy key fetches for a client
that pins the host key; an unknown or changed host key, a refused key or a key file others may
read fail at once; the client uses no agent and never prompts, even on a terminal."""

import os
import select
import shutil
import signal
import socket
import subprocess

import pytest

from git_servers import CODE, ELSEWHERE, credential_env, make_key, ssh_command
from kit import WAIT, until

pytestmark = pytest.mark.no_refleak  # servers and git only: nothing of the modules runs here

TOKEN = "tok-real-7c1e"
USER = "x-access-token"


def git(servers, *args, cwd=None, **env):
    return subprocess.run(["git", *map(str, args)], cwd=cwd or servers.root,
                          env=servers.env(**env), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=WAIT)


@pytest.fixture
def nginx(git_servers):
    return git_servers.nginx({USER: TOKEN, "deployer": "deployer-secret"})


def https_credential(nginx, user=USER, password=TOKEN, host=CODE, scheme="https"):
    """A credential git gives to that one host, port and scheme only."""
    port = nginx.https_port if scheme == "https" else nginx.http_port
    return credential_env(user, password, f"{scheme}://{host}:{port}/")


@pytest.mark.parametrize("user, password, refusal", [
    (USER, TOKEN, None),
    ("deployer", "deployer-secret", None),
    (USER, "wrong", "Authentication failed for"),
    ("someone", TOKEN, "Authentication failed for"),
    (None, None, "could not read Username for"),
], ids=["token", "other user", "wrong password", "wrong user", "none"])
def test_the_code_host_takes_its_credentials_only(git_servers, nginx, user, password, refusal):
    env = https_credential(nginx, user, password) if user else {}
    done = git(git_servers, "clone", "-q", nginx.url(), git_servers.root / "clone", **env)
    if refusal is None:
        assert done.returncode == 0, done.stderr
        assert (git_servers.root / "clone" / "app.py").read_text() == "print('v1')\n"
        assert {r["user"] for r in nginx.requests() if r["status"] == "200"} == {user}
    else:
        assert done.returncode != 0 and refusal in done.stderr
        assert not [r for r in nginx.requests() if r["status"] == "200"]


def test_a_new_password_counts_at_once(git_servers, nginx):
    assert git(git_servers, "ls-remote", nginx.url(), **https_credential(nginx)).returncode == 0
    nginx.set_users({USER: "rotated"})
    old = git(git_servers, "ls-remote", nginx.url(), **https_credential(nginx))
    assert old.returncode != 0 and "Authentication failed for" in old.stderr
    new = git(git_servers, "ls-remote", nginx.url(), **https_credential(nginx, password="rotated"))
    assert new.returncode == 0, new.stderr


@pytest.mark.parametrize("path, scheme, lands, credential_sent_first", [
    ("/redirect-first/owner/app.git", "https", (ELSEWHERE, "https"), False),
    ("/redirect-after/owner/app.git", "https", (ELSEWHERE, "https"), True),
    ("/to-http/owner/app.git", "https", (CODE, "http"), False),
    ("/owner/app.git", "http", (CODE, "http"), False),
], ids=["redirect before asking", "redirect after the credential", "redirect to http",
        "plain http"])
def test_where_a_credential_must_not_go_would_take_it(git_servers, nginx, path, scheme, lands,
                                                     credential_sent_first):
    # The client holds a credential for https://CODE:port/ alone.
    done = git(git_servers, "ls-remote", nginx.url(path, scheme), **https_credential(nginx))
    assert done.returncode != 0
    there = [r for r in nginx.requests() if (r["host"], r["scheme"]) == lands]
    assert there, "git did not reach the place, so the case shows nothing"
    assert all(r["authorization"] == "" for r in there)
    first = [r for r in nginx.requests() if (r["host"], r["scheme"]) != lands]
    assert any(r["authorization"] for r in first) == credential_sent_first
    # The same place takes the credential when the client holds it for there.
    host, landed_scheme = lands
    given = git(git_servers, "ls-remote", nginx.url("/owner/app.git", landed_scheme, host),
                **https_credential(nginx, host=host, scheme=landed_scheme))
    assert given.returncode == 0, given.stderr


def test_failures_git_reports_in_its_own_words(git_servers, nginx):
    # What a failing fetch's error text says for a host that answers with an error, a
    # certificate nobody trusts and a port nobody listens on (git 2.39 and newer alike).
    unavailable = git(git_servers, "ls-remote", nginx.url("/unavailable/owner/app.git"))
    assert "The requested URL returned error: 503" in unavailable.stderr
    trusted = git_servers.gitconfig.read_text()
    git_servers.gitconfig.write_text(trusted.replace(str(nginx.certificate[0]), os.devnull))
    untrusted = git(git_servers, "ls-remote", nginx.url(), **https_credential(nginx))
    assert "certificate verification failed" in untrusted.stderr
    assert all(r["authorization"] == "" for r in nginx.requests())
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    git_servers.gitconfig.write_text(trusted + f"\tcurloptResolve = {CODE}:{port}:127.0.0.1\n")
    refused = git(git_servers, "ls-remote", f"https://{CODE}:{port}/owner/app.git")
    assert "Failed to connect to" in refused.stderr


@pytest.fixture
def ssh_host(git_servers):
    """(server, key, known_hosts): sshd with one authorized deploy key, a file pinning its
    host key."""
    key = git_servers.root / "deploy_key"
    server = git_servers.sshd(make_key(key, "deploy"))
    known_hosts = git_servers.root / "known_hosts"
    known_hosts.write_text(server.known_hosts_line() + "\n")
    return server, key, known_hosts


def test_a_deploy_key_fetches_from_a_pinned_host(git_servers, ssh_host):
    server, key, known_hosts = ssh_host
    url = server.url(git_servers.repos.remote)
    done = git(git_servers, "clone", "-q", url, git_servers.root / "clone",
               GIT_SSH_COMMAND=ssh_command(key, known_hosts))
    assert done.returncode == 0, done.stderr
    head = git_servers.repos.push({"app.py": "print('v2')\n"})
    clone = git_servers.root / "clone"
    fetched = git(git_servers, "fetch", "-q", "origin", "main", "--tags", cwd=clone,
                  GIT_SSH_COMMAND=ssh_command(key, known_hosts))
    assert fetched.returncode == 0, fetched.stderr
    assert git(git_servers, "rev-parse", "origin/main", cwd=clone).stdout.strip() == head
    assert "Accepted publickey" in server.log()


def unknown(server, key, known_hosts):
    known_hosts.write_text("")


def changed(server, key, known_hosts):
    stranger = make_key(key.parent / "stranger_host", "stranger").split()[:2]
    known_hosts.write_text(f"{server.known_hosts_line().split()[0]} {' '.join(stranger)}\n")


def not_authorized(server, key, known_hosts):
    server.authorize(make_key(key.parent / "someone_else", "someone else"))


def readable_by_others(server, key, known_hosts):
    key.chmod(0o444)  # as a secret mount often is


@pytest.mark.parametrize("spoil, says", [
    (unknown, "Host key verification failed."),
    (changed, "REMOTE HOST IDENTIFICATION HAS CHANGED!"),
    (not_authorized, "Permission denied (publickey)."),
    (readable_by_others, "bad permissions"),
], ids=lambda v: getattr(v, "__name__", None))
def test_a_deploy_key_fails_at_once_and_says_why(git_servers, ssh_host, spoil, says):
    server, key, known_hosts = ssh_host
    spoil(server, key, known_hosts)
    # No terminal, no agent, BatchMode: the run ends by itself (within git()'s deadline).
    done = git(git_servers, "ls-remote", server.url(git_servers.repos.remote),
               GIT_SSH_COMMAND=ssh_command(key, known_hosts))
    assert done.returncode != 0 and says in done.stderr
    assert "Accepted publickey" not in server.log()


def test_no_agent_is_asked(git_servers, ssh_host, tmp_path):
    # An agent that holds the authorized key, while the key file is one sshd refuses.
    server, key, known_hosts = ssh_host
    other = tmp_path / "refused_key"
    make_key(other, "refused")
    sock = tmp_path / "agent.sock"
    agent = subprocess.Popen([shutil.which("ssh-agent"), "-D", "-a", str(sock)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=git_servers.env(), start_new_session=True)
    try:
        until(sock.exists, "the agent's socket")
        added = subprocess.run(["ssh-add", str(key)], env=git_servers.env(SSH_AUTH_SOCK=str(sock)),
                               capture_output=True, text=True, timeout=WAIT)
        assert added.returncode == 0, added.stderr
        done = git(git_servers, "ls-remote", server.url(git_servers.repos.remote),
                   GIT_SSH_COMMAND=ssh_command(other, known_hosts), SSH_AUTH_SOCK=str(sock))
        assert done.returncode != 0 and "Permission denied (publickey)." in done.stderr
    finally:
        os.killpg(agent.pid, signal.SIGTERM)
        agent.wait(WAIT)


def on_a_terminal(argv, env, prompt):
    """Runs argv in a session of its own whose controlling terminal is a new pseudo-terminal
    (where ssh asks its questions) and returns (ended, output): ended is False when `prompt`
    showed on the terminal first (the session is then killed)."""
    leader, follower = os.openpty()
    # setsid --ctty makes the terminal on its standard input the new session's own.
    proc = subprocess.Popen(["setsid", "--ctty", *argv], stdin=follower, stdout=follower,
                            stderr=follower, env=env)
    os.close(follower)
    output = b""

    def read_some():
        nonlocal output
        try:
            chunk = os.read(leader, 4096) if select.select([leader], [], [], 0)[0] else b""
        except OSError:  # EIO: no process holds the terminal any more
            chunk = b""
        output += chunk
        return chunk

    def progressed():
        read_some()
        if prompt.encode() in output:
            return "prompted"
        return proc.poll() is not None and "ended"

    try:
        outcome = until(progressed, f"{argv[0]} ending or prompting", every=0.02)
        while outcome == "ended" and read_some():
            pass
        return outcome == "ended", output.decode(errors="replace")
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # the session's group: git and its ssh
        except ProcessLookupError:
            pass
        proc.wait(WAIT)
        os.close(leader)


def test_batch_mode_never_prompts_on_a_terminal(git_servers, ssh_host):
    # A key with a passphrase, on a terminal: without BatchMode ssh asks for the passphrase
    # and waits; with it, the run fails at once, asking nothing.
    server, _, known_hosts = ssh_host
    locked = git_servers.root / "locked_key"
    server.authorize(make_key(locked, "locked", passphrase="phrase"))
    argv = ["git", "ls-remote", server.url(git_servers.repos.remote)]
    prompt = "Enter passphrase for key"
    command = ssh_command(locked, known_hosts)
    asking = command.replace("BatchMode=yes", "BatchMode=no")
    ended, output = on_a_terminal(argv, git_servers.env(GIT_SSH_COMMAND=asking), prompt)
    assert not ended and prompt in output
    ended, output = on_a_terminal(argv, git_servers.env(GIT_SSH_COMMAND=command), prompt)
    assert ended and prompt not in output and "Permission denied (publickey)." in output


def test_a_silent_host_ends_at_the_connect_time_out(git_servers, ssh_host):
    # A port that takes the connection but never says a word: ConnectTimeout bounds the wait
    # for the server's greeting too.
    server, key, known_hosts = ssh_host
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        url = f"ssh://{server.user}@127.0.0.1:{silent.getsockname()[1]}/app.git"
        done = git(git_servers, "ls-remote", url,
                   GIT_SSH_COMMAND=ssh_command(key, known_hosts, connect_timeout=1))
    assert done.returncode != 0 and "timed out during banner exchange" in done.stderr
