"""The crash-loop state's files (.git/shipwarden-rollback.json and its lock), as the image's
start-up hook meets them: whatever sits there, `shipwarden-rollback before-start` returns at
once so that the application starts, never writes through a link to another place, never
waits on a FIFO, reads only a regular file of bounded size, and says what it met."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import shipwarden
from entry_support import WAIT
from cycle_support import log_messages

ROOT = pathlib.Path(__file__).resolve().parents[2]
STATE = ".git/shipwarden-rollback.json"


def before_start(repo):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUOLVAT_AUTO_DEPLOY_")}
    env.update(SHIPWARDEN_PYTHON=sys.executable, QUOLVAT_AUTO_DEPLOY_ROLLBACK="1",
               QUOLVAT_AUTO_DEPLOY_REPO=str(repo),
               PYTHONPATH=str(pathlib.Path(shipwarden.__file__).parent))
    # A hook that waited would hold the application back for ever: the time-out fails it.
    done = subprocess.run([str(ROOT / "scripts" / "shipwarden-rollback"), "before-start"],
                          env=env, capture_output=True, text=True, timeout=WAIT)
    assert (done.returncode, done.stderr) == (0, "")
    return log_messages(done.stdout)


def victim_link(target):
    def make(path):
        victim = path.parents[2] / "victim"
        victim.write_text("keep me\n")
        path.symlink_to(target or victim)
    return make


NO_HISTORY = "The crash-loop state " + STATE + " {why}, starting with no history"
FAILED = "Crash-loop check failed: OSError: {path} {why}"
LINK = "is a symbolic link, not followed"
ODD = [
    ("a FIFO", STATE, os.mkfifo, [NO_HISTORY.format(why="is not a regular file"),
                                  FAILED.format(path="{state}", why="is not a regular file")]),
    ("a link to another file", STATE, victim_link(None),
     [NO_HISTORY.format(why=LINK), FAILED.format(path="{state}", why=LINK)]),
    ("a link to /dev/zero", STATE, victim_link("/dev/zero"),
     [NO_HISTORY.format(why=LINK), FAILED.format(path="{state}", why=LINK)]),
    ("a dangling link", STATE, victim_link("/nonexistent/state.json"),
     [NO_HISTORY.format(why=LINK), FAILED.format(path="{state}", why=LINK)]),
    # A regular file of ours: read no further than the limit, then replaced by the save.
    ("larger than the limit", STATE, lambda p: p.write_bytes(b" " * (1 << 20) + b"{}"),
     [NO_HISTORY.format(why="is larger than 1 MiB")]),
    ("a FIFO for the lock", ".git/shipwarden-rollback.lock", os.mkfifo,
     [FAILED.format(path="{lock}", why="is not a regular file")]),
]


@pytest.mark.parametrize("where, make, said", [o[1:] for o in ODD], ids=[o[0] for o in ODD])
def test_whatever_sits_there_the_application_starts(repos, where, make, said):
    path = repos.work / where
    make(path)
    link = path.is_symlink() and os.readlink(path)
    state, lock = repos.work / STATE, repos.work / ".git" / "shipwarden-rollback.lock"
    assert before_start(repos.work) == [s.format(state=state, lock=lock) for s in said]
    # Left as it was, and nothing that a link names was written or created.
    victim = repos.work.parent / "victim"
    assert not victim.exists() or victim.read_text() == "keep me\n"
    assert not pathlib.Path("/nonexistent").exists()
    if link:
        assert os.readlink(path) == link
    if make is os.mkfifo:
        assert path.is_fifo()
    if len(said) == 1 and where == STATE:
        assert json.loads(state.read_text())["version"] == 1  # replaced by a state of ours
