"""Fixtures the watcher's tests share:

- `env`: git isolated in tmp_path (gitfixtures.isolate_git) and no origin credential left by
  an earlier main(); it is the test's monkeypatch, to set more with.
- `loop`: watch_loop replaced by a recorder of its arguments (entry_support.LoopRecorder), so
  main() starts nothing.
- `recorder`: the module's `subprocess` replaced by entry_support.Recorder, which records
  every git child and answers the network commands itself.
- `opt_in`: the one way a test hands settings to the module: main() reads them (its loop
  stood in for), and the defaults are read back at the end (opt_in_support.store_settings).
- `life`: the container's life as the crash-loop hooks see it (cycle_support.Life), with
  rollback switched on and the module's clock a fake one.

and those of the support modules that several test files use: `cycles` (cycle_support),
`shifted_clock` (clock_support), `secret_file` (http_support), `command_module` and `status`
(status_support).
"""

import pytest

import shipwarden
from clock_support import shifted_clock  # noqa: F401 (fixtures)
from cycle_support import Clock, Life, cycles  # noqa: F401 (fixtures)
from entry_support import LoopRecorder, Recorder
from gitfixtures import isolate_git
from http_support import secret_file  # noqa: F401 (fixtures)
from opt_in_support import store_settings
from status_support import command_module, status  # noqa: F401 (fixtures)


@pytest.fixture
def env(monkeypatch, tmp_path):
    isolate_git(monkeypatch, tmp_path)
    monkeypatch.setattr(shipwarden, "origin_credential", None)
    return monkeypatch


@pytest.fixture
def loop(env):
    rec = LoopRecorder()
    env.setattr(shipwarden, "watch_loop", rec)
    return rec


@pytest.fixture
def recorder(env):
    rec = Recorder()
    env.setattr(shipwarden, "subprocess", rec)
    return rec


@pytest.fixture
def opt_in(tmp_path):
    """opt_in(NAME=value, ...): the settings of the loops this test creates, which main()
    reads without a word logged; at the end main() reads the defaults again, so that no test
    hands its settings to the next (the module keeps what the latest main() read)."""
    repo = tmp_path / "settings-repo"
    (repo / ".git").mkdir(parents=True)

    def apply(**env):
        lines = store_settings(repo, env)
        assert lines == [], lines
        return lines

    yield apply
    store_settings(repo, {})


@pytest.fixture
def life(cycles, repos, monkeypatch, capsys):
    clock = Clock()
    monkeypatch.setattr(shipwarden, "time", clock)
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_ROLLBACK", "1")
    return Life(repos, clock, capsys)
