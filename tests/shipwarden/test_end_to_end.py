"""The real watcher in a child process against a local bare remote: a docs-only push is
applied without a restart; a code push resets and cleans the working copy, and the child's
process group ends by SIGTERM."""

import signal

import pytest

from entry_support import WAIT, WATCHER_ARGV, Child, git, git_world, isolate_git, push, watcher_env

pytestmark = pytest.mark.slow


@pytest.fixture
def world(monkeypatch, tmp_path):
    isolate_git(monkeypatch, tmp_path)
    dev, _, app = git_world(tmp_path, {"app.py": "print('v1')\n", "README.md": "v1\n"})
    with Child(WATCHER_ARGV, watcher_env(app, QUOLVAT_AUTO_DEPLOY_BRANCH="main")) as watcher:
        yield dev, app, watcher


def test_docs_push_is_applied_quietly_and_code_push_restarts(world):
    dev, app, watcher = world
    watcher.wait_for("Auto-deploy watcher started: repo=" + str(app) + ", branch=main, interval=1s")
    watcher.wait_for("No new commits")

    docs_head = push(dev, "README.md", "v2\n", "docs only")
    watcher.wait_for("Only non-code files changed (['README.md']), no restart needed")
    assert watcher.proc.poll() is None
    assert git(app, "rev-parse", "HEAD").strip() == docs_head

    # Untracked leftovers: the clean after the next update keeps only Dockerfile and logs.
    (app / "Dockerfile").write_text("FROM scratch\n")
    (app / "server.log").write_text("kept\n")
    (app / "scratch.tmp").write_text("removed\n")
    (app / "stray" / "deep").mkdir(parents=True)
    (app / "stray" / "deep" / "file.py").write_text("removed\n")

    code_head = push(dev, "app.py", "print('v2')\n", "code change")
    watcher.wait_for("Code changes require restart. Restart-triggering files: ['app.py']")
    assert watcher.proc.wait(timeout=WAIT) == -signal.SIGTERM
    assert git(app, "rev-parse", "HEAD").strip() == code_head
    assert (app / "app.py").read_text() == "print('v2')\n"
    assert sorted(p.name for p in app.iterdir() if p.name != ".git") == [
        "Dockerfile", "README.md", "app.py", "server.log"
    ]
    assert not [line for line in watcher.lines if "Watcher error" in line]
