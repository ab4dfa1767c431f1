"""main(): argument refusals, the environment settings, the working-copy check, the run of
the watch loop through the module's names, and what leaves main."""

import asyncio
import os
import subprocess
import sys

import pytest

import shipwarden
from entry_support import LoopRecorder, log_lines
from gitfixtures import init_repo


@pytest.fixture
def repo(env, tmp_path):
    path = init_repo(tmp_path / "app")
    env.setenv("QUOLVAT_AUTO_DEPLOY_REPO", str(path))
    return path


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "main() takes no arguments (1 given)"),
        ((1, "x", None), {}, "main() takes no arguments (3 given)"),
        ((), {"repo": "/app"}, "main() takes no keyword arguments"),
        ((1,), {"repo": "/app"}, "main() takes no keyword arguments"),
    ],
)
def test_arguments_are_refused_before_anything_runs(loop, capsys, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        shipwarden.main(*args, **kwargs)
    assert str(info.value) == message
    assert loop.calls == [] and capsys.readouterr().out == ""


def test_no_arguments_and_empty_keywords_are_accepted(repo, loop):
    assert shipwarden.main(**{}) is None
    assert len(loop.calls) == 1


def test_main_introspects_as_a_function_without_parameters():
    import inspect

    assert str(inspect.signature(shipwarden.main)) == "() -> 'None'"
    assert shipwarden.main.__defaults__ is None and shipwarden.main.__doc__


def test_disable_switch_returns_before_reading_anything_else(env, loop, recorder, capsys):
    env.setenv("QUOLVAT_AUTO_DEPLOY_DISABLE", "1")
    env.setenv("QUOLVAT_AUTO_DEPLOY_REPO", "/does/not/exist")
    env.setenv("QUOLVAT_AUTO_DEPLOY_INTERVAL", "abc")
    env.setattr(shipwarden, "origin_credential", "from-before")
    assert shipwarden.main() is None
    assert log_lines(capsys.readouterr().out) == ["QUOLVAT_AUTO_DEPLOY_DISABLE=1, watcher disabled"]
    assert loop.calls == [] and recorder.runs == []
    assert shipwarden.origin_credential == "from-before"


@pytest.mark.parametrize("value", ["0", "true", "yes", " 1", "1 ", "", "01"])
def test_other_disable_values_start_the_watcher(repo, loop, env, capsys, value):
    env.setenv("QUOLVAT_AUTO_DEPLOY_DISABLE", value)
    shipwarden.main()
    assert loop.calls == [(str(repo), "main", 180)]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "text, interval, shown",
    [
        (None, 180, None),
        ("60", 60, None),
        (" 60 ", 60, None),
        ("\t+7\n", 7, None),
        ("1_000", 1000, None),
        ("-5", -5, None),
        ("0", 0, None),
        ("99999999999999999999", 99999999999999999999, None),
        ("3.5", 180, "'3.5'"),
        ("abc", 180, "'abc'"),
        ("", 180, "''"),
        ("1__0", 180, "'1__0'"),
        ("0x10", 180, "'0x10'"),
        ("it's", 180, '"it\'s"'),
    ],
)
def test_interval_parsing(repo, loop, env, capsys, text, interval, shown):
    if text is not None:
        env.setenv("QUOLVAT_AUTO_DEPLOY_INTERVAL", text)
    shipwarden.main()
    assert loop.calls == [(str(repo), "main", interval)]
    assert type(loop.calls[0][2]) is int
    expected = [] if shown is None else [
        f"Invalid QUOLVAT_AUTO_DEPLOY_INTERVAL={shown}, using default 180"
    ]
    assert log_lines(capsys.readouterr().out) == expected


def test_settings_come_from_the_module_names_at_the_moment_of_use(repo, loop, env, capsys):
    env.delenv("QUOLVAT_AUTO_DEPLOY_REPO")
    env.setattr(shipwarden, "DEFAULT_REPO", str(repo))
    env.setattr(shipwarden, "DEFAULT_BRANCH", "release")
    env.setattr(shipwarden, "DEFAULT_INTERVAL", 7)
    shipwarden.main()
    env.setenv("QUOLVAT_AUTO_DEPLOY_INTERVAL", "soon")
    shipwarden.main()
    assert loop.calls == [(str(repo), "release", 7)] * 2
    assert log_lines(capsys.readouterr().out) == [
        "Invalid QUOLVAT_AUTO_DEPLOY_INTERVAL='soon', using default 7"
    ]


def test_environment_wins_over_the_import_time_defaults(repo, loop, env):
    env.setattr(shipwarden, "DEFAULT_REPO", "/elsewhere")
    env.setenv("QUOLVAT_AUTO_DEPLOY_BRANCH", "")
    shipwarden.main()
    assert loop.calls == [(str(repo), "", 180)]


def _dot_git_file(path):
    path.mkdir()
    (path / ".git").write_text("gitdir: /somewhere/else\n")


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda p: p.mkdir(), id="plain-directory"),
        pytest.param(_dot_git_file, id="dot-git-is-a-file"),
        pytest.param(lambda p: None, id="missing"),
    ],
)
def test_a_path_without_a_git_directory_is_refused(env, tmp_path, loop, recorder, capsys, make):
    path = tmp_path / "app"
    make(path)
    env.setenv("QUOLVAT_AUTO_DEPLOY_REPO", str(path))
    env.setenv("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN", "secret-token")
    env.setattr(shipwarden, "origin_credential", "from-before")
    assert shipwarden.main() is None
    assert log_lines(capsys.readouterr().out) == [f"Not a git repo: {path}, watcher disabled"]
    assert loop.calls == [] and recorder.runs == []
    assert shipwarden.origin_credential == "from-before"


def test_keyboard_interrupt_is_logged_and_main_returns(repo, env, capsys):
    env.setattr(shipwarden, "watch_loop", LoopRecorder(raises=KeyboardInterrupt()))
    assert shipwarden.main() is None
    assert log_lines(capsys.readouterr().out) == ["Watcher interrupted, exiting"]


@pytest.mark.parametrize(
    "exc",
    [RuntimeError("boom"), SystemExit(0), asyncio.CancelledError(), ValueError("x")],
    ids=lambda e: type(e).__name__,
)
def test_other_exceptions_propagate_without_a_log_line(repo, env, capsys, exc):
    env.setattr(shipwarden, "watch_loop", LoopRecorder(raises=exc))
    with pytest.raises(type(exc)):
        shipwarden.main()
    assert capsys.readouterr().out == ""


def test_the_loop_runs_on_a_fresh_event_loop_that_is_closed_afterwards(repo, env):
    seen = []

    def body():
        seen.append(asyncio.get_running_loop())

    env.setattr(shipwarden, "watch_loop", LoopRecorder(body=body))
    shipwarden.main()
    shipwarden.main()
    assert len(seen) == 2 and seen[0] is not seen[1]
    assert all(loop.is_closed() for loop in seen)


def test_asyncio_is_looked_up_before_the_coroutine_is_made(repo, env, loop):
    class NoRun:
        pass

    env.setattr(shipwarden, "asyncio", NoRun())
    with pytest.raises(AttributeError):
        shipwarden.main()
    assert loop.calls == []  # no coroutine was created and left unawaited


def test_module_body_runs_main_when_its_name_is_main(tmp_path):
    """Executing the module body under the name __main__ starts main(); a plain import does not."""
    script = (
        "import importlib.util, sys\n"
        "import shipwarden\n"
        "spec = importlib.util.spec_from_file_location('shipwarden', shipwarden.__file__)\n"
        "mod = importlib.util.module_from_spec(spec)\n"
        "mod.__name__ = '__main__'\n"
        "spec.loader.exec_module(mod)\n"
    )
    env = dict(os.environ, QUOLVAT_AUTO_DEPLOY_DISABLE="1", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert log_lines(done.stdout) == ["QUOLVAT_AUTO_DEPLOY_DISABLE=1, watcher disabled"]


WRAPPER = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "shipwarden-watch")


@pytest.mark.parametrize(
    "args, rc, disabled_line",
    [([], 0, True), (["--now"], 2, False)],
    ids=["runs-main", "refuses-arguments"],
)
def test_start_up_wrapper(args, rc, disabled_line):
    env = dict(os.environ, QUOLVAT_AUTO_DEPLOY_DISABLE="1", SHIPWARDEN_PYTHON=sys.executable,
               PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(["sh", WRAPPER, *args], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == rc, done.stderr
    expected = ["QUOLVAT_AUTO_DEPLOY_DISABLE=1, watcher disabled"] if disabled_line else []
    assert log_lines(done.stdout) == expected
