"""Self-heal (QUOLVAT_AUTO_DEPLOY_SELF_HEAL=1) through the real loop and real repositories:
a tag moved on the remote is refreshed so that the fetch succeeds, and a .git/index.lock is
removed before the reset only when no running git can hold it. Without the setting both
faults stay as they were (tests/faults/test_watcher_faults.py)."""

import os
import re
import time

import pytest

from cycle_support import Run
from gitfixtures import end_holder, git, hold_index_lock

SELF_HEAL = {"QUOLVAT_AUTO_DEPLOY_SELF_HEAL": "1"}


def test_self_heal_refreshes_a_moved_tag_and_the_fetch_succeeds(repos, monkeypatch):
    git(repos.dev, "tag", "v1")
    git(repos.dev, "tag", "v0")
    git(repos.dev, "push", "-q", "origin", "v1", "v0")
    git(repos.work, "fetch", "-q", "origin", "main", "--tags")

    def move_tags():
        repos.push({"README.md": "v2\n"}, "docs")
        git(repos.dev, "tag", "-f", "v1")
        git(repos.dev, "tag", "-f", "v0")
        git(repos.dev, "tag", "v2")
        git(repos.dev, "push", "-qf", "origin", "v1", "v0", "v2")

    run = Run(monkeypatch, repos.work, 2, {1: move_tags}, settings=SELF_HEAL)
    new = repos.head(repos.dev)
    assert run.cycle(1) == [
        "Self-heal: refreshed tags that moved on the remote: ['v0', 'v1']",
        f"New commits detected: {repos.first[:8]} -> {new[:8]}",
        "Changed files (1): ['README.md']",
        "Only non-code files changed (['README.md']), no restart needed",
    ]
    assert run.cycle(2) == [f"No new commits (HEAD={new[:8]})"]  # fetches cleanly again
    assert [repos.head(rev=f"{t}^{{commit}}") for t in ("v0", "v1", "v2")] == [new] * 3


@pytest.mark.parametrize("lock", ["left by a killed git", "held by a running git",
                                  "fresh, no git running"])
def test_self_heal_removes_only_a_lock_no_running_git_can_hold(repos, monkeypatch, lock):
    work, path = repos.work, repos.work / ".git" / "index.lock"
    holder = None
    if lock == "fresh, no git running":
        path.write_bytes(b"")
    else:
        holder = hold_index_lock(work)
        if lock == "left by a killed git":
            end_holder(holder)
        long_ago = time.time() - 60  # old enough: only a running holder keeps it now
        os.utime(path, (long_ago, long_ago))
    try:
        run = Run(monkeypatch, work, 1, {1: lambda: repos.push({"README.md": "v2\n"}, "docs")},
                  settings=SELF_HEAL)
    finally:
        if holder is not None:
            end_holder(holder)
    lines = run.cycle(1)
    if lock == "left by a killed git":
        assert re.fullmatch(rf"Self-heal: removed stale lock {re.escape(str(path))} \(6\ds old, "
                            r"no running git works in this repository\)", lines[2])
        assert lines[3:] == ["Only non-code files changed (['README.md']), no restart needed"]
        assert repos.head() == repos.head(repos.dev) and not path.exists()
    else:
        assert lines[2].startswith(f"git reset --hard failed: fatal: Unable to create '{path}'")
        assert len(lines) == 3 and path.exists() and repos.head() == repos.first
