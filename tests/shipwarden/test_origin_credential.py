"""The origin credential: when main() lets the token apply, how run_git hands it to git, and
that git offers it to the code-hosting host's https URL only."""

import os
import pathlib
import stat
import subprocess

import pytest

import shipwarden
from entry_support import log_lines
from gitfixtures import git, init_repo

TOKEN = "tok-3f9a0c7e"
HOST = shipwarden._CODE_HOST


# main() runs a stand-in loop in every test here (the `loop` fixture, tests/shipwarden/conftest.py).
pytestmark = pytest.mark.usefixtures("loop")


def start_with_origin(env, tmp_path, origin, token=TOKEN):
    repo = init_repo(tmp_path / "app", origin)
    env.setenv("QUOLVAT_AUTO_DEPLOY_REPO", str(repo))
    if token is not None:
        env.setenv("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN", token)
    config = (repo / ".git" / "config").read_bytes()
    shipwarden.main()
    assert (repo / ".git" / "config").read_bytes() == config
    return repo


@pytest.mark.parametrize(
    "origin, applies",
    [
        ("https://{h}/team/app.git", True),
        ("https://{H}/team/app.git", True),
        ("https://{h}:443/team/app.git", True),
        ("https://{h}", True),
        ("https://{h}?x=1", True),
        ("git@{h}:team/app.git", False),
        ("ssh://git@{h}/team/app.git", False),
        ("https://x-access-token:old@{h}/team/app.git", False),
        ("https://{h}@evil.example/team/app.git", False),
        ("http://{h}/team/app.git", False),
        ("HTTPS://{h}/team/app.git", False),
        ("git://{h}/team/app.git", False),
        ("https://{h}:8443/team/app.git", False),
        ("https://{h}:/team/app.git", False),
        ("https://{h}.evil.example/team/app.git", False),
        ("https://evil.{h}/team/app.git", False),
        ("https://evil.example/?https://{h}/", False),
        ("https://evil.example/{h}/team/app.git", False),
        ("https://evil.example/#https://{h}/", False),
        ("https://{h}%2eevil.example/team/app.git", False),
        ("https://{h}\\.evil.example/team/app.git", False),
        ("https://gitlab.example/team/app.git", False),
        ("/srv/git/{h}/app.git", False),
    ],
)
def test_token_applies_only_to_https_on_the_code_host(env, tmp_path, recorder, capsys, origin,
                                                      applies):
    url = origin.format(h=HOST, H=HOST.upper())
    repo = start_with_origin(env, tmp_path, url)
    assert shipwarden.origin_credential == (TOKEN if applies else None)
    # One read of the origin URL, with the process's own environment, and nothing logged.
    assert recorder.runs == [
        (["git", "remote", "get-url", "origin"],
         {"cwd": str(repo), "stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE,
          "stderr": subprocess.PIPE, "text": True, "process_group": 0, "timeout": 60})
    ]
    assert capsys.readouterr().out == ""
    assert git(repo, "remote", "get-url", "origin").strip() == url


@pytest.mark.parametrize("token", [None, ""])
def test_without_a_token_git_is_not_asked_and_a_stale_credential_is_dropped(
    env, tmp_path, recorder, token
):
    env.setattr(shipwarden, "origin_credential", "stale")
    start_with_origin(env, tmp_path, f"https://{HOST}/team/app.git", token=token)
    assert shipwarden.origin_credential is None
    assert recorder.runs == []


def test_unreadable_origin_gives_no_credential_and_no_log(env, tmp_path, recorder, capsys):
    start_with_origin(env, tmp_path, None)
    assert shipwarden.origin_credential is None
    assert recorder.commands() == [["remote", "get-url", "origin"]]
    assert capsys.readouterr().out == ""


def test_origin_url_is_stripped_and_host_read_at_each_use(env, tmp_path, recorder):
    env.setattr(shipwarden, "_CODE_HOST", "code.example")
    env.setattr(shipwarden, "run_git", lambda args, cwd: (0, " https://code.example/a.git\n", ""))
    start_with_origin(env, tmp_path, None)
    assert shipwarden.origin_credential == TOKEN


def test_an_error_of_the_runner_during_the_token_step_propagates(env, tmp_path):
    def broken(args, cwd):
        raise OSError("runner broke")

    env.setattr(shipwarden, "run_git", broken)
    with pytest.raises(OSError, match="runner broke"):
        start_with_origin(env, tmp_path, None)


# How run_git hands the credential over.


@pytest.fixture
def with_credential(env, recorder):
    env.setattr(shipwarden, "origin_credential", TOKEN)
    return recorder


@pytest.mark.parametrize(
    "args",
    [["fetch", "origin", "main", "--tags"], ["ls-remote", "origin", "main"]],
)
def test_network_commands_get_the_credential_through_the_environment_only(
    with_credential, tmp_path, args
):
    # The environment names a file that holds the token, in a directory of the watcher's
    # own that lives as long as the command.
    files = []
    with_credential.during = lambda env: files.append(pathlib.Path(env["SHIPWARDEN_GIT_TOKEN_FILE"]))
    result = shipwarden.run_git(args, str(tmp_path))
    [(argv, kwargs)] = with_credential.runs
    assert argv == ["git", *args] and TOKEN not in repr(result)
    assert with_credential.given == [TOKEN]
    env = kwargs["env"]
    assert environment_leaks(env) == []
    [file] = files
    assert not file.exists() and not file.parent.exists()
    count = int(env["GIT_CONFIG_COUNT"])
    entries = [(env[f"GIT_CONFIG_KEY_{i}"], env[f"GIT_CONFIG_VALUE_{i}"]) for i in range(count)]
    scope = f"credential.https://{HOST}/.helper"
    assert [key for key, _ in entries] == [scope, scope]
    assert entries[0][1] == ""  # drops the helpers configured before ours


def environment_leaks(env):
    return [k for k, v in env.items() if TOKEN in v]


def test_the_tokens_file_is_the_watchers_alone(with_credential, tmp_path):
    modes = []

    def during(env):
        file = pathlib.Path(env["SHIPWARDEN_GIT_TOKEN_FILE"])
        modes.append((stat.S_IMODE(file.parent.stat().st_mode), stat.S_IMODE(file.stat().st_mode),
                      file.parent.stat().st_uid == file.stat().st_uid == os.geteuid()))

    with_credential.during = during
    shipwarden.run_git(["fetch", "origin"], str(tmp_path))
    assert modes == [(0o700, 0o600, True)]


@pytest.mark.parametrize(
    "args",
    [["rev-parse", "HEAD"], ["remote", "get-url", "origin"], ["reset", "--hard", "origin/main"],
     ["clean", "-fd"], ["diff", "--name-only", "a", "b"], []],
)
def test_other_commands_run_with_the_process_environment(with_credential, tmp_path, args):
    shipwarden.run_git(args, str(tmp_path))
    [(argv, kwargs)] = with_credential.runs
    assert "env" not in kwargs and TOKEN not in argv


def test_existing_environment_configuration_is_kept(with_credential, env, tmp_path):
    env.setenv("GIT_CONFIG_COUNT", "1")
    env.setenv("GIT_CONFIG_KEY_0", "user.name")
    env.setenv("GIT_CONFIG_VALUE_0", "Ops")
    shipwarden.run_git(["fetch", "origin"], str(tmp_path))
    e = with_credential.runs[0][1]["env"]
    kept = (e["GIT_CONFIG_COUNT"], e["GIT_CONFIG_KEY_0"], e["GIT_CONFIG_VALUE_0"])
    assert kept == ("3", "user.name", "Ops")
    assert e["GIT_CONFIG_KEY_1"] == e["GIT_CONFIG_KEY_2"] == f"credential.https://{HOST}/.helper"


@pytest.mark.parametrize("token", ["line\nbreak", "carriage\rreturn"])
def test_a_token_with_a_line_break_is_not_handed_over(with_credential, env, tmp_path, token):
    env.setattr(shipwarden, "origin_credential", token)
    shipwarden.run_git(["fetch", "origin"], str(tmp_path))
    e = with_credential.runs[0][1]["env"]
    assert not {"SHIPWARDEN_GIT_TOKEN", "SHIPWARDEN_GIT_TOKEN_FILE", "GIT_CONFIG_COUNT"} & set(e)


# What git itself does with that environment, while the command that got it runs.


@pytest.fixture
def during_a_fetch(with_credential, tmp_path):
    """during_a_fetch(check): check(env) with the environment of a network command, while
    that command runs; its result."""
    def run(check):
        results = []

        def during(env):
            try:
                results.append(check(env))
            except BaseException as e:  # run_git would fold it into its result
                results.append(e)

        with_credential.during = during
        shipwarden.run_git(["ls-remote", "origin"], str(tmp_path))
        [result] = results
        if isinstance(result, BaseException):
            raise result
        return result

    return run


def fill(env, request):
    done = subprocess.run(["git", "credential", "fill"], input=request, env=env,
                          capture_output=True, text=True, timeout=30)
    return done.returncode, dict(line.split("=", 1) for line in done.stdout.splitlines())


@pytest.mark.parametrize(
    "request_text, answered",
    [
        ("protocol=https\nhost={h}\n", True),
        ("protocol=https\nhost={H}\npath=team/app.git\n", True),
        ("protocol=https\nhost={h}:443\n", True),
        ("protocol=http\nhost={h}\n", False),
        ("protocol=https\nhost={h}.evil.example\n", False),
        ("protocol=https\nhost=evil.example\n", False),
        ("protocol=https\nhost={h}:8443\n", False),
    ],
)
def test_git_offers_the_token_to_the_code_host_only(during_a_fetch, request_text, answered):
    rc, answer = during_a_fetch(lambda env: fill(env, request_text.format(h=HOST, H=HOST.upper())))
    if answered:
        assert rc == 0
        assert (answer["username"], answer["password"]) == ("x-access-token", TOKEN)
    else:
        assert rc != 0 and TOKEN not in answer.values()


def test_users_own_helpers_neither_answer_nor_store_the_token(during_a_fetch, tmp_path):
    store = tmp_path / "stored-credentials"
    git(tmp_path, "config", "--global", "credential.helper", f"store --file={store}")
    git(tmp_path, "config", "--global", f"credential.https://{HOST}/.helper",
        "!f() { echo username=user; echo password=users-own; }; f")
    request = f"protocol=https\nhost={HOST}\n"
    approve = request + f"username=x-access-token\npassword={TOKEN}\n"

    def approve_with(env):
        subprocess.run(["git", "credential", "approve"], env=env, check=True, timeout=30,
                       input=approve, text=True)

    def steps(env):
        rc, answer = fill(env, request)
        assert rc == 0 and answer["password"] == TOKEN
        approve_with(env)
        assert not store.exists()
        # The same helpers do answer and store without the watcher's environment.
        plain = {k: v for k, v in env.items()
                 if not k.startswith(("GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_", "GIT_CONFIG_COUNT"))}
        assert fill(plain, request)[1]["password"] == "users-own"
        approve_with(plain)
        return store.read_text()

    assert TOKEN in during_a_fetch(steps)
