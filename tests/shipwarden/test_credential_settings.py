"""The credential settings in the watcher's own process: which configured credential goes to
which origin, and the line that says why one does not; what a network command is handed (the
token to the configured host and user, the deploy key's copies and its ssh command); a refused
credential said once for each credential, with the checks backing off while it stays the one a
fetch would be given; the reason of a failed check in the status document, from the error
texts git, curl and ssh give. (The same against real nginx and sshd: test_code_hosts.py.)"""

import asyncio
import json
import os
import pathlib
import shlex
import stat
import types

import pytest

import shipwarden
from entry_support import given_token, log_lines
from gitfixtures import git
from opt_in_support import store_settings

HOST = "code.example"
TOKEN = "tok-settings-81c4"
CODE_HOST = "QUOLVAT_AUTO_DEPLOY_CODE_HOST"
GIT_USER = "QUOLVAT_AUTO_DEPLOY_GIT_USER"
TOKEN_FILE = "QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE"
KEY = "QUOLVAT_AUTO_DEPLOY_SSH_KEY_FILE"
KNOWN_HOSTS = "QUOLVAT_AUTO_DEPLOY_SSH_KNOWN_HOSTS"
FETCH = ["fetch", "origin", "main", "--tags"]


class Stop(BaseException):
    """Ends an in-process run of the loop."""


@pytest.fixture
def start(repos, opt_in, recorder, loop, env, capsys):
    """start(origin, **settings): main() in the working copy with that origin and exactly
    those QUOLVAT_AUTO_DEPLOY_* settings, its loop stood in for; its lines. opt_in puts the
    defaults back at the end."""
    def run(origin, **settings):
        git(repos.work, "remote", "set-url", "origin", origin)
        for name in [k for k in os.environ if k.startswith("QUOLVAT_AUTO_DEPLOY_")]:
            env.delenv(name)
        for name, value in dict(settings, QUOLVAT_AUTO_DEPLOY_REPO=str(repos.work)).items():
            env.setenv(name, value)
        recorder.runs.clear()
        capsys.readouterr()
        shipwarden.main()
        return log_lines(capsys.readouterr().out)

    return run


def handed(recorder, repo):
    """What a fetch is handed now: (token, environment), looked at while it runs."""
    seen = []
    recorder.during = lambda env: seen.append((given_token(env), dict(env or {})))
    shipwarden.run_git(FETCH, str(repo))
    recorder.during = None
    [result] = seen
    return result


NOT_USED = "Token from QUOLVAT_AUTO_DEPLOY_GIT_TOKEN not used: "


@pytest.mark.parametrize("code_host, origin, lines", [
    (f"{HOST}:8443", f"https://{HOST}:8443/team/app.git", []),
    (f"{HOST.upper()}:443", f"https://{HOST}/team/app.git", []),
    (HOST, f"https://{HOST}:443/team/app.git", []),
    (f"{HOST}:8443", f"https://{HOST}/team/app.git",
     [NOT_USED + f"the origin's port is 443, not that of the code host {HOST}:8443"]),
    (f"{HOST}:8443", f"https://{HOST}:/team/app.git",
     [NOT_USED + f"the origin's port is empty, not that of the code host {HOST}:8443"]),
    (HOST, "https://elsewhere.example/team/app.git",
     [NOT_USED + f"the origin's host is elsewhere.example, not the code host {HOST}"]),
    (HOST, f"https://{HOST}%2eevil.example/team/app.git",
     [NOT_USED + f"the origin's host is not the code host {HOST}"]),
    (HOST, f"https://deploy:hunter2@{HOST}/team/app.git",
     [NOT_USED + "the origin's address carries user information (a user name or password in "
      "the URL)"]),
    (HOST, f"ssh://git@{HOST}/team/app.git",
     [NOT_USED + "the origin is an ssh address; the token goes over https only"]),
    (HOST, f"git://{HOST}/team/app.git", [NOT_USED + "the origin is not an https address"]),
])
def test_the_token_goes_to_exactly_the_configured_host_and_port(start, repos, recorder,
                                                                code_host, origin, lines):
    assert start(origin, QUOLVAT_AUTO_DEPLOY_GIT_TOKEN=TOKEN,
                 **{CODE_HOST: code_host, GIT_USER: "deploy-bot"}) == lines
    # One read of the origin's URL, and nothing of it (a password) in any line.
    assert recorder.commands() == [["remote", "get-url", "origin"]]
    assert not any("hunter2" in line for line in lines)
    token, fetch_env = handed(recorder, repos.work)
    if lines:
        assert token is None and fetch_env == {}
        return
    assert token == TOKEN and fetch_env["SHIPWARDEN_GIT_USER"] == "deploy-bot"
    scope = f"credential.https://{code_host.lower().removesuffix(':443')}/.helper"
    count = int(fetch_env["GIT_CONFIG_COUNT"])
    assert [fetch_env[f"GIT_CONFIG_KEY_{i}"] for i in range(count)] == [scope, scope]
    # The contract's variable is not handed to git, which has no use for it.
    assert "QUOLVAT_AUTO_DEPLOY_GIT_TOKEN" not in fetch_env


@pytest.mark.parametrize("name, value, line", [
    (CODE_HOST, "code example", "Invalid QUOLVAT_AUTO_DEPLOY_CODE_HOST='code example', using the "
     "built-in code host"),
    *[(CODE_HOST, v, f"Invalid QUOLVAT_AUTO_DEPLOY_CODE_HOST={v!r}, using the built-in code host")
      for v in ("code.example:0", "code.example:65536", "code.example:", ":443", "-x.example",
                "code.example:+1", "code.example:08443", "[::1]:443", "https://code.example",
                "code.example/team", "höst.example")],
    (GIT_USER, "deploy\nbot", "Invalid QUOLVAT_AUTO_DEPLOY_GIT_USER='deploy\\nbot', using default "
     "x-access-token"),
])
def test_a_code_host_or_user_that_cannot_be_is_refused_with_one_line(start, name, value, line):
    # With the value refused the setting is unset: the contract's token step, silently.
    assert start(f"https://{HOST}/team/app.git", **{name: value}) == [line]


@pytest.mark.parametrize("settings, origin, lines", [
    ({KEY: "{key}"}, "ssh://git@{host}/team/app.git",
     ["QUOLVAT_AUTO_DEPLOY_SSH_KEY_FILE ({key}) is set without QUOLVAT_AUTO_DEPLOY_SSH_KNOWN_HOSTS, "
      "which pins the host keys: the deploy key is not used"]),
    ({KNOWN_HOSTS: "{hosts}"}, "ssh://git@{host}/team/app.git",
     ["QUOLVAT_AUTO_DEPLOY_SSH_KNOWN_HOSTS is set without QUOLVAT_AUTO_DEPLOY_SSH_KEY_FILE: not "
      "used"]),
    ({KEY: "{key}", KNOWN_HOSTS: "{hosts}"}, "https://{host}/team/app.git",
     ["Deploy key from QUOLVAT_AUTO_DEPLOY_SSH_KEY_FILE ({key}) not used: the origin is not an "
      "ssh address"]),
    ({KEY: "{key}", KNOWN_HOSTS: "{hosts}"}, "ssh://git@{host}/team/app.git", []),
    ({KEY: "{key}", KNOWN_HOSTS: "{hosts}"}, "git@{host}:team/app.git", []),
])
def test_a_deploy_key_goes_to_an_ssh_origin_with_its_host_keys_pinned(start, repos, recorder,
                                                                       tmp_path, settings, origin,
                                                                       lines):
    key, hosts = tmp_path / "deploy_key", tmp_path / "known_hosts"
    key.write_text("-----BEGIN OPENSSH PRIVATE KEY-----\nkey-one\n-----END OPENSSH PRIVATE KEY-----\n")
    hosts.write_text(f"{HOST} ssh-ed25519 AAAAhost\n")
    names = dict(key=key, hosts=hosts, host=HOST)
    filled = {k: v.format(**names) for k, v in settings.items()}
    assert start(origin.format(**names), **filled) == [line.format(**names) for line in lines]
    _, fetch_env = handed(recorder, repos.work)
    assert ("GIT_SSH_COMMAND" in fetch_env) == (lines == [])


def test_the_deploy_keys_copies_live_as_long_as_the_fetch(start, repos, recorder, tmp_path, env):
    key, hosts = tmp_path / "deploy key", tmp_path / "known_hosts"  # a blank in a path
    key.write_text("key-one\n")
    key.chmod(0o444)  # as a secret mount often is: ssh would refuse it as it is
    hosts.write_text(f"{HOST} ssh-ed25519 AAAAhost\n")
    env.setenv("SSH_AUTH_SOCK", str(tmp_path / "agent"))
    env.setenv("GIT_SSH", "/bin/false")
    assert start(f"git@{HOST}:team/app.git", **{KEY: str(key), KNOWN_HOSTS: str(hosts)}) == []
    seen = []

    def during(env):
        command = shlex.split(env["GIT_SSH_COMMAND"])
        options = dict(command[i + 1].split("=", 1) for i, word in enumerate(command)
                       if word == "-o")
        copy, pinned = pathlib.Path(options["IdentityFile"]), pathlib.Path(options["UserKnownHostsFile"])
        seen.append(dict(
            command=command, options=options, copy=copy, key=copy.read_text(),
            modes=(stat.S_IMODE(copy.parent.stat().st_mode), stat.S_IMODE(copy.stat().st_mode)),
            hosts=pinned.read_text(), same_dir=copy.parent == pinned.parent, env=dict(env)))

    recorder.during = during
    shipwarden.run_git(FETCH, str(repos.work))
    key.chmod(0o644)
    key.write_text("key-two\n")  # rotated: the next fetch has the new one
    shipwarden.run_git(["ls-remote", "origin", "main"], str(repos.work))
    first, second = seen
    assert first["command"][:3] == ["ssh", "-F", "/dev/null"]
    assert {k: v for k, v in first["options"].items()
            if k not in ("IdentityFile", "UserKnownHostsFile")} == {
        "BatchMode": "yes", "IdentitiesOnly": "yes", "IdentityAgent": "none",
        "StrictHostKeyChecking": "yes", "GlobalKnownHostsFile": "/dev/null",
        "UpdateHostKeys": "no", "ConnectTimeout": "30"}
    assert first["modes"] == (0o700, 0o600) and first["same_dir"]
    assert (first["key"], second["key"]) == ("key-one\n", "key-two\n")
    assert first["hosts"] == f"{HOST} ssh-ed25519 AAAAhost\n"
    assert first["env"]["GIT_SSH_VARIANT"] == "ssh"
    assert not {"SSH_AUTH_SOCK", "GIT_SSH"} & set(first["env"])
    # The key's content is in no variable, and its copies go with the command.
    assert not [k for k, v in first["env"].items() if "key-one" in v]
    assert not first["copy"].parent.exists() and not second["copy"].parent.exists()


def test_an_unusable_key_file_is_said_once_and_ssh_runs_without_a_key(start, repos, recorder,
                                                                        tmp_path, capsys):
    key, hosts = tmp_path / "deploy_key", tmp_path / "known_hosts"
    hosts.write_text("")
    lines = start(f"git@{HOST}:team/app.git", **{KEY: str(key), KNOWN_HOSTS: str(hosts)})
    assert lines == [f"Deploy key file {key} is missing, fetching without the deploy key",
                     f"Known hosts file {hosts} is empty, fetching with no host key pinned"]
    capsys.readouterr()
    for _ in range(2):
        _, fetch_env = handed(recorder, repos.work)
        command = fetch_env["GIT_SSH_COMMAND"]
        # No key of anyone else's, no host trusted: ssh fails, never asks.
        assert "UserKnownHostsFile=/dev/null" in command and "StrictHostKeyChecking=yes" in command
    assert capsys.readouterr().out == ""
    key.write_text("key-one\n")
    handed(recorder, repos.work)
    assert f"Deploy key file {key} holds a key again, fetching with it" in capsys.readouterr().out


# A refused credential, in the loop. The code host is a `git` stand-in that takes one token
# (the one in `accepted`, read from the file the helper would print): the waits' lengths are
# what is checked, and a real host cannot be made to take a fetch at a moment a test names
# without waiting that long (the real hosts' version: test_code_hosts.py).

def cap(interval):
    return [min(max(interval, 1) * 2 ** n, max(900, interval)) for n in range(1, 6)]


@pytest.mark.parametrize("interval", [100, 0, 2000])
def test_a_refused_token_is_said_once_and_the_checks_back_off(repos, opt_in, fake_git, tmp_path,
                                                              monkeypatch, interval):
    token_file, accepted = tmp_path / "git_token", tmp_path / "accepted"
    token_file.write_text("tok-old\n")
    accepted.write_text("tok-new")
    fake_git(f"""
        case "$1" in fetch|ls-remote)
            test "$(cat "$SHIPWARDEN_GIT_TOKEN_FILE")" = "$(cat '{accepted}')" && exit 0
            echo "fatal: Authentication failed for 'https://{HOST}/team/app.git/'" >&2
            exit 128;;
        esac""")
    git(repos.work, "remote", "set-url", "origin", f"https://{HOST}/team/app.git")
    assert store_settings(repos.work, {CODE_HOST: HOST, TOKEN_FILE: str(token_file)}) == []
    waits, lines = [], []

    async def sleep(delay):
        waits.append(delay)

    def log(message):
        lines.append(message)
        unknown = lines.count("Could not determine remote HEAD, will retry next cycle")
        if message.startswith("Could not determine"):
            # Before the wait that follows is decided: that wait sees the changed file.
            if unknown == 6:
                token_file.write_text("tok-other\n")
            elif unknown == 8:
                token_file.write_text("tok-new\n")
        if "accepted again" in message:  # after the check's "No new commits" line
            raise Stop

    with monkeypatch.context() as m, pytest.raises(Stop):
        m.setattr(shipwarden, "asyncio", types.SimpleNamespace(
            sleep=sleep, CancelledError=asyncio.CancelledError))
        m.setattr(shipwarden, "log", log)
        asyncio.run(shipwarden.watch_loop(str(repos.work), "main", interval))
    # Doubling up to the cap; a changed token is tried after the usual interval, and one
    # refused in turn starts its own back-off.
    assert waits == [interval, *cap(interval), interval, cap(interval)[0], interval]
    said = [line for line in lines if line.startswith("Token from")]
    refused = (f"Token from QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE ({token_file}) refused by {HOST}; "
               "checking less often while it stays refused (at most 900s apart)")
    # Once for the first token, once for the second (the same file's path, never a token).
    assert said == [refused, refused, f"Token from QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE "
                    f"({token_file}) accepted again, checking at the usual interval"]
    assert not [line for line in lines if "tok-" in line]
    assert sum(line.startswith("git fetch failed") for line in lines) == 8


# The reason of a failed check, from what git, curl and ssh print (as git 2.39 and 2.55 with
# curl 7.88 or 8 and OpenSSH 9.2 or 10 print it).
REASONS = [
    ("fatal: could not read Username for 'https://code.test:8443': terminal prompts disabled",
     "authentication"),
    ("fatal: Authentication failed for 'https://code.test:8443/owner/app.git/'",
     "authentication"),
    ("remote: HTTP Basic: Access denied\nfatal: Authentication failed for 'https://h/a.git/'",
     "authentication"),
    ("fatal: unable to access 'https://code.test/a.git/': The requested URL returned error: 403",
     "authentication"),
    ("fatal: unable to access 'https://code.test/a.git/': server certificate verification "
     "failed. CAfile: none CRLfile: none", "authentication"),
    ("fatal: unable to access 'https://code.test/a.git/': SSL certificate problem: unable to get "
     "local issuer certificate", "authentication"),
    ("fatal: unable to access 'https://wrong.test/a.git/': SSL: certificate subject name "
     "(code.test) does not match target host name 'wrong.test'", "authentication"),
    ("No ED25519 host key is known for [127.0.0.1]:2222 and you have requested strict checking."
     "\nHost key verification failed.\nfatal: Could not read from remote repository.",
     "authentication"),
    ("@@@@@@@@@@@\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\nHost key "
     "verification failed.\nfatal: Could not read from remote repository.", "authentication"),
    ("git@127.0.0.1: Permission denied (publickey).\r\nfatal: Could not read from remote "
     "repository.", "authentication"),
    ("fatal: unable to access 'https://code.test/a.git/': Could not resolve host: code.test",
     "network"),
    ("fatal: unable to access 'https://code.test:1/a.git/': Failed to connect to code.test port "
     "1 after 0 ms: Couldn't connect to server", "network"),
    ("fatal: unable to access 'https://code.test:1/a.git/': Failed to connect to code.test:1 "
     "after 0 ms: Could not connect to server", "network"),
    ("fatal: unable to access 'https://code.test/a.git/': gnutls_handshake() failed: An "
     "unexpected TLS packet was received.", "network"),
    ("ssh: connect to host 127.0.0.1 port 1: Connection refused\r\nfatal: Could not read from "
     "remote repository.", "network"),
    ("Connection timed out during banner exchange\r\nConnection to 127.0.0.1 port 2222 timed "
     "out\r\nfatal: Could not read from remote repository.", "network"),
    ("ssh: Could not resolve hostname nowhere.test: Name or service not known\r\nfatal: Could "
     "not read from remote repository.", "network"),
    ("git fetch origin main --tags timed out after 120s", "network"),
    ("fatal: repository 'https://code.test/owner/gone.git/' not found", "other"),
    ("fatal: unable to access 'https://code.test/a.git/': The requested URL returned error: 503",
     "other"),
    ("fatal: '/srv/gone.git' does not appear to be a git repository\nfatal: Could not read from "
     "remote repository.", "other"),
    # A translated message: the reason cannot be told.
    ("fatal: Authentifizierung fehlgeschlagen für 'https://code.test/a.git/'", "other"),
]


@pytest.mark.parametrize("err, reason", REASONS, ids=[str(i) for i in range(len(REASONS))])
def test_the_reason_of_a_failed_check_is_in_the_status_document(repos, opt_in, fake_git,
                                                                tmp_path, monkeypatch, err, reason):
    status = tmp_path / "status.json"
    opt_in(QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(status))
    fake_git(f"""
        case "$1" in fetch|ls-remote) printf '%s\\n' {shlex.quote(err)} >&2; exit 128;; esac""")
    checks = []

    def log(message):
        if message == "Checking for updates...":
            checks.append(message)
            if len(checks) == 2:  # the failed check's state is written by the wait after it
                raise Stop

    monkeypatch.setattr(shipwarden, "log", log)
    with pytest.raises(Stop):
        asyncio.run(shipwarden.watch_loop(str(repos.work), "main", 0))
    error = json.loads(status.read_text())["last_error"]
    assert error["reason"] == reason
    assert error["message"] == "Could not determine remote HEAD, will retry next cycle"
