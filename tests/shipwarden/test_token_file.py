"""The access token from a file (QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE): main() decides whether it
applies by the environment token's host rules, run_git reads the file afresh for every fetch
and ls-remote, an unusable file is reported once per state of the file, and git's error text is
scrubbed of the token the file held when it was read for the command."""

import os
import pathlib

import pytest
import yaml

import shipwarden
from entry_support import log_lines
from gitfixtures import init_repo

HOST = shipwarden._CODE_HOST
HTTPS = f"https://{HOST}/team/app.git"
FILE_WINS = ("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE is set: the token is read from that file, "
             "QUOLVAT_AUTO_DEPLOY_GIT_TOKEN is not used")
FETCH = ["fetch", "origin", "main", "--tags"]


class Start:
    """main() in a working copy with the given origin, git recorded, the loop stood in for."""

    def __init__(self, env, recorder, tmp_path, capsys):
        env.delenv("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE", raising=False)
        self.recorder = recorder
        self.env, self.tmp, self.capsys = env, tmp_path, capsys
        self.file = tmp_path / "secrets" / "git_token"
        self.file.parent.mkdir()
        self.repo = None

    def __call__(self, origin=HTTPS, token_file=True, token=None):
        if self.repo is None:
            self.repo = init_repo(self.tmp / "app", origin)
        self.env.setenv("QUOLVAT_AUTO_DEPLOY_REPO", str(self.repo))
        if token_file:
            self.env.setenv("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE", str(self.file))
        if token is not None:
            self.env.setenv("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN", token)
        self.capsys.readouterr()
        shipwarden.main()
        return self.lines()

    def lines(self):
        return log_lines(self.capsys.readouterr().out)

    def run(self, args=FETCH):
        """run_git(args) in the working copy: the token git received (None for none) and the
        lines logged meanwhile."""
        self.recorder.runs.clear()
        self.recorder.given.clear()
        shipwarden.run_git(args, str(self.repo))
        [(argv, kwargs)] = self.recorder.runs
        assert argv == ["git", *args]
        token = self.recorder.given[0] if self.recorder.given else None
        return token, self.lines()


@pytest.fixture
def start(env, loop, recorder, tmp_path, capsys):
    start = Start(env, recorder, tmp_path, capsys)
    yield start
    # The module keeps the file in use until a main() without it: the next test starts afresh.
    env.delenv("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE", raising=False)
    if start.repo is not None:
        start(token_file=False)


NOT_USED = "Token from QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE ({file}) not used: "


@pytest.mark.parametrize(
    "origin, env_token, applies, lines",
    [
        (HTTPS, None, True, []),
        (HTTPS, "", True, []),
        (HTTPS, "tok-env", True, [FILE_WINS]),
        (f"git@{HOST}:team/app.git", None, False,
         [NOT_USED + "the origin is an ssh address; the token goes over https only"]),
        (f"git@{HOST}:team/app.git", "tok-env", False,
         [FILE_WINS, NOT_USED + "the origin is an ssh address; the token goes over https only"]),
        (f"https://x-access-token:old@{HOST}/team/app.git", None, False,
         [NOT_USED + "the origin's address carries user information (a user name or password "
          "in the URL)"]),
        (f"http://{HOST}/team/app.git", None, False,
         [NOT_USED + "the origin is a plain http address; the token goes over https only"]),
        ("https://code.example/team/app.git", None, False,
         [NOT_USED + f"the origin's host is code.example, not the code host {HOST}"]),
        (f"https://{HOST}:8443/team/app.git", None, False,
         [NOT_USED + f"the origin's port is 8443, not that of the code host {HOST}"]),
        (None, None, False, [NOT_USED + "the origin remote's address could not be read"]),
    ],
)
def test_the_file_applies_by_the_host_rules_and_wins_over_the_environment(
        start, origin, env_token, applies, lines):
    # Where the file does not apply, one line says why (never showing the URL itself).
    start.file.write_text("tok-file\n")
    assert start(origin, token=env_token) == [line.format(file=start.file) for line in lines]
    # The token is not held by the module: the file is read where it applies.
    assert shipwarden.origin_credential is None
    assert start.recorder.commands() == [["remote", "get-url", "origin"]]
    assert start.run() == (("tok-file" if applies else None), [])


def test_each_network_command_reads_the_file_afresh(start):
    start.file.write_text("  tok-one \n")
    start()
    assert start.run() == ("tok-one", [])
    assert start.run(["ls-remote", "origin", "main"]) == ("tok-one", [])
    # Rotation in place, and by a rename over it as secret volumes do.
    start.file.write_text("tok-two")
    assert start.run() == ("tok-two", [])
    start.file.with_name("next").write_text("tok-three\r\n")
    start.file.with_name("next").replace(start.file)
    assert start.run() == ("tok-three", [])
    for args in (["rev-parse", "HEAD"], ["remote", "get-url", "origin"], ["clean", "-fd"]):
        assert start.run(args) == (None, [])
    # Only the child's own environment carried it: the watcher's is as it was.
    assert [k for k, v in os.environ.items() if "tok-" in v] == []


def test_a_credential_set_by_the_host_gives_way_to_the_file(start):
    start.file.write_text("tok-file")
    start()
    shipwarden.origin_credential = "tok-host"
    assert start.run() == ("tok-file", [])
    start.file.unlink()
    token, _ = start.run()
    assert token is None
    # A host that starts the watcher again without the file.
    start.env.delenv("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE")
    start(token_file=False)
    shipwarden.origin_credential = "tok-host"
    assert start.run() == ("tok-host", [])


def test_without_the_setting_the_file_is_never_read(start):
    start.file.write_text("tok-file")
    assert start(token_file=False, token="tok-env") == []
    assert shipwarden.origin_credential == "tok-env"
    assert start.run() == ("tok-env", [])


def under_a_file(path):
    path.write_text("x")
    return path / "git_token"


def unreadable(path):
    path.write_text("tok")
    path.chmod(0)


# What is at the configured path (the maker may name another path), and the reason logged.
PROBLEMS = [
    pytest.param(lambda p: None, "is missing", id="missing"),
    pytest.param(under_a_file, "is missing", id="under-a-file"),
    pytest.param(lambda p: p.symlink_to(p.with_name("gone")), "is missing", id="dangling-link"),
    pytest.param(lambda p: p.symlink_to(p), "cannot be read (Too many levels of symbolic links)",
                 id="link-loop"),
    pytest.param(unreadable, "cannot be read (Permission denied)", id="no-permission",
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")),
    pytest.param(lambda p: p.mkdir(), "is not a regular file", id="directory"),
    # Opened without waiting for a writer, so the watcher does not hang on it.
    pytest.param(os.mkfifo, "is not a regular file", id="fifo"),
    pytest.param(lambda p: p.write_text(""), "is empty", id="empty"),
    pytest.param(lambda p: p.write_text(" \n\t\r\n"), "is empty", id="blank"),
    pytest.param(lambda p: p.write_text("tok-a\ntok-b\n"), "holds a line break inside the token",
                 id="line-break"),
    pytest.param(lambda p: p.write_text("tok-a\rtok-b"), "holds a line break inside the token",
                 id="carriage-return"),
    pytest.param(lambda p: p.write_bytes(b"tok\0en\n"), "holds a NUL byte", id="nul"),
    pytest.param(lambda p: p.write_text("t" * 65537), "is larger than 65536 bytes",
                 id="too-large"),
]


@pytest.mark.parametrize("make, reason", PROBLEMS)
def test_an_unusable_file_is_reported_once_and_the_fetch_runs_without_a_credential(
        start, make, reason):
    made = make(start.file)
    path = made if isinstance(made, pathlib.Path) else start.file
    start.env.setenv("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE", str(path))
    line = f"Token file {path} {reason}, fetching without a credential"
    # Reported at start already, then not again while the file stays as it is.
    assert start(token_file=False) == [line]
    assert start.run() == (None, [])
    assert start.run(["ls-remote", "origin", "main"]) == (None, [])
    # A new main() reports afresh.
    assert start(token_file=False) == [line]


def test_every_change_of_the_file_state_is_one_line(start):
    path = start.file
    start.file.write_text("tok-1")
    assert start() == []
    missing = f"Token file {path} is missing, fetching without a credential"
    empty = f"Token file {path} is empty, fetching without a credential"
    again = f"Token file {path} holds a token again, fetching with it"
    steps = [
        (lambda: path.unlink(), None, [missing]),
        (lambda: None, None, []),
        (lambda: path.write_text(""), None, [empty]),
        (lambda: None, None, []),
        (lambda: path.write_text("\n"), None, [empty]),  # rewritten: a new state of the file
        (lambda: path.write_text("tok-2\n"), "tok-2", [again]),
        (lambda: None, "tok-2", []),
        (lambda: path.write_text("tok-3"), "tok-3", []),
    ]
    for i, (change, token, lines) in enumerate(steps):
        change()
        assert start.run() == (token, lines), i


def test_git_error_text_is_scrubbed_of_the_token_the_file_holds_now(start, monkeypatch):
    start.file.write_text("tok-old")
    start()
    for token in ("tok-old", "tok-new"):
        start.file.write_text(token + "\n")
        start.recorder.network_result = (128, "", f"fatal: {token} refused for {token}\n")
        assert shipwarden.get_remote_head(str(start.repo), "main") is None
        assert [line for line in start.lines() if token in line or "***" in line] == [
            "git fetch failed: fatal: *** refused for ***",
            "git ls-remote also failed: fatal: *** refused for ***",
        ]


def test_the_compose_example_hands_the_token_over_as_a_secret_file():
    compose = yaml.safe_load(
        (pathlib.Path(__file__).parents[2] / "deploy" / "compose.yaml").read_text())
    service = compose["services"]["app"]
    [name] = service["secrets"]
    assert service["environment"]["QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE"] == f"/run/secrets/{name}"
    assert "file" in compose["secrets"][name]
