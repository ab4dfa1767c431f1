"""The opt-in settings for tests that drive watch_loop in-process.

Only main() reads the QUOLVAT_AUTO_DEPLOY_* settings; the module keeps what the latest call
read, and every loop created afterwards copies it. The `opt_in` fixture has main() store the
given settings (its loop replaced by a stand-in, so nothing runs) and stores the defaults
again at the end, so that no test hands its settings to the next."""

import os

import pytest

import shipwarden
from entry_support import LoopRecorder


def store_settings(repo, env):
    """main() with exactly `env` as its QUOLVAT_AUTO_DEPLOY_* variables; returns its log."""
    saved_env = dict(os.environ)
    saved = {name: getattr(shipwarden, name) for name in ("watch_loop", "log",
                                                          "origin_credential")}
    lines = []
    try:
        for name in [k for k in os.environ if k.startswith("QUOLVAT_AUTO_DEPLOY_")]:
            del os.environ[name]
        os.environ.update(env, QUOLVAT_AUTO_DEPLOY_REPO=str(repo))
        shipwarden.watch_loop = LoopRecorder()
        shipwarden.log = lines.append
        shipwarden.main()
    finally:
        os.environ.clear()
        os.environ.update(saved_env)
        for name, value in saved.items():
            setattr(shipwarden, name, value)
    return lines


@pytest.fixture
def opt_in(tmp_path):
    """opt_in(NAME=value, ...): the settings of the loops this test creates."""
    repo = tmp_path / "settings-repo"
    (repo / ".git").mkdir(parents=True)

    def apply(**env):
        lines = store_settings(repo, env)
        assert lines == [], lines
        return lines

    yield apply
    store_settings(repo, {})
