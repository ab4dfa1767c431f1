"""The opt-in settings for tests that drive watch_loop in-process.

Only main() reads the QUOLVAT_AUTO_DEPLOY_* settings; the module keeps what the latest call
read, and every loop created afterwards copies it. store_settings has main() store the given
settings (its loop replaced by a stand-in, so nothing runs); the `opt_in` fixture
(tests/shipwarden/conftest.py) stores a test's settings with it and the defaults again at
the end, so that no test hands its settings to the next."""

import os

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

