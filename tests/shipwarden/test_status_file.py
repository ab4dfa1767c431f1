"""The status file (QUOLVAT_AUTO_DEPLOY_STATUS_FILE): the document the watcher writes at each
state of its cycle, on real git repositories; that readers only ever see whole documents;
that a file that cannot be written is reported once and never stops the watcher; that no
secret reaches it."""

import asyncio
import json
import os
import time

import pytest

import shipwarden
from entry_support import WAIT, WATCHER_ARGV, Child, watcher_env
from gitfixtures import git_env, repos  # noqa: F401 (fixtures)
from opt_in_support import opt_in  # noqa: F401

KEYS = {
    "version", "state", "repo", "branch", "interval", "jitter", "pid", "pid_start", "host",
    "check_now", "started", "updated", "local_head", "remote_head", "last_check",
    "last_success", "last_update", "consecutive_failures", "last_error", "next_check",
}
STATES = {"starting", "waiting", "checking", "updating", "restarting", "held_back", "failing"}


class Stop(BaseException):
    """Ends an in-process run."""


def check_schema(doc):
    """The fields and types of a version 1 document."""
    assert set(doc) == KEYS and doc["version"] == 1 and doc["state"] in STATES
    assert isinstance(doc["pid"], int) and doc["pid"] > 0
    assert isinstance(doc["interval"], int) and isinstance(doc["jitter"], float)
    assert isinstance(doc["check_now"], bool) and isinstance(doc["consecutive_failures"], int)
    for key in ("started", "updated", "last_check", "last_success", "next_check"):
        value = doc[key]
        if value is not None or key in ("started", "updated"):
            assert set(value) == {"epoch", "iso"}, key
            stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(value["epoch"])))
            assert value["iso"] == stamp and abs(value["epoch"] - time.time()) < 600
    if doc["last_update"] is not None:
        assert set(doc["last_update"]) == {"from", "to", "at", "restart"}
    if doc["last_error"] is not None:
        assert set(doc["last_error"]) == {"message", "at"}


def test_each_state_is_written_where_the_cycle_is(repos, opt_in, tmp_path, monkeypatch):
    """One run through every state the plain cycle reaches (held back belongs to the parts
    that hold commits back): the document is read back at the moment of each callee."""
    status = tmp_path / "run" / "watcher" / "status.json"  # its directories are created
    opt_in(QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(status))
    seen = []
    real = {n: getattr(shipwarden, n) for n in ("get_local_head", "get_remote_head", "run_git")}
    remote, moved = repos.remote, repos.remote.with_name("moved.git")
    heads = {}

    def cycle_action(n):
        if n == 2:
            remote.rename(moved)  # the remote cannot be reached: a failed cycle
        elif n == 3:
            moved.rename(remote)
            heads["docs"] = repos.push({"README.md": "v2\n"}, "docs")
        elif n == 4:
            heads["code"] = repos.push({"app/main.py": "print('v2')\n"}, "code")

    def snap(event):
        doc = json.loads(status.read_text())
        check_schema(doc)
        seen.append((event, doc["state"]))
        return doc

    def log(msg):
        if msg == "Checking for updates...":
            cycle = sum(1 for e, _ in seen if e == "wait over") + 1
            docs[cycle] = snap("wait over")
            cycle_action(cycle)

    def get_local_head(repo):
        if not seen:
            snap("start")
        return real["get_local_head"](repo)

    def get_remote_head(repo, branch):
        snap("checking")
        return real["get_remote_head"](repo, branch)

    def run_git(args, cwd, timeout=60):
        if args[0] == "reset":
            snap("reset")
        return real["run_git"](args, cwd, timeout)

    def trigger_restart(reason):
        docs["restart"] = snap("restart")

    docs = {}
    for name, fn in [("log", log), ("get_local_head", get_local_head),
                     ("get_remote_head", get_remote_head), ("run_git", run_git),
                     ("trigger_restart", trigger_restart)]:
        monkeypatch.setattr(shipwarden, name, fn)
    assert asyncio.run(shipwarden.watch_loop(str(repos.work), "main", 0)) is None

    assert seen == [
        ("start", "starting"),
        ("wait over", "waiting"), ("checking", "checking"),                     # up to date
        ("wait over", "waiting"), ("checking", "checking"),                     # remote gone
        ("wait over", "failing"), ("checking", "checking"), ("reset", "updating"),  # docs
        ("wait over", "waiting"), ("checking", "checking"), ("reset", "updating"),  # code
        ("restart", "restarting"),
    ]
    first = docs[1]
    assert (first["repo"], first["branch"], first["interval"]) == (str(repos.work), "main", 0)
    assert first["local_head"] == repos.first and first["remote_head"] is None
    assert first["last_check"] is None and first["next_check"] is not None
    assert first["check_now"] is True and first["pid_start"] > 0
    failing = docs[3]
    assert failing["consecutive_failures"] == 1 and failing["last_success"] is not None
    assert failing["last_error"]["message"] == (
        "Could not determine remote HEAD, will retry next cycle")
    after_docs = docs[4]
    assert after_docs["consecutive_failures"] == 0
    assert after_docs["last_update"]["from"] == repos.first
    assert after_docs["last_update"]["to"] == heads["docs"]
    assert after_docs["last_update"]["restart"] is False
    last = docs["restart"]
    assert last["last_update"]["to"] == last["local_head"] == last["remote_head"] == heads["code"]
    assert last["last_update"]["restart"] is True and last["next_check"] is None
    assert os.listdir(status.parent) == ["status.json"]  # no temporary file left behind


@pytest.mark.slow
def test_readers_only_ever_see_whole_documents(repos, tmp_path):
    """A real watcher polling without pause rewrites the file many times a second; a reader
    reading all the while finds a complete document every time."""
    status = tmp_path / "status.json"
    env = dict(watcher_env(repos.work, QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(status)),
               QUOLVAT_AUTO_DEPLOY_INTERVAL="0")
    with Child(WATCHER_ARGV, env) as watcher:
        watcher.wait_for("No new commits")
        reads, updates = 0, set()
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            with open(status, "rb") as f:
                doc = json.loads(f.read())  # a torn document would not parse
            reads += 1
            updates.add(doc["updated"]["epoch"])
        check_schema(doc)
        assert doc["pid"] == watcher.proc.pid
    assert reads > 100 and len(updates) > 20, (reads, len(updates))


@pytest.fixture
def steady(monkeypatch):
    """Fakes for an idle watcher: every cycle finds no new commits; `stop_after` cycles."""
    lines = []

    def setup(stop_after, on_cycle=None):
        cycles = []

        def get_remote_head(repo, branch):
            cycles.append(1)
            if on_cycle:
                on_cycle(len(cycles))
            if len(cycles) > stop_after:
                raise Stop
            return "a" * 40

        monkeypatch.setattr(shipwarden, "log", lines.append)
        monkeypatch.setattr(shipwarden, "get_local_head", lambda repo: "a" * 40)
        monkeypatch.setattr(shipwarden, "get_remote_head", get_remote_head)
        return lines

    return setup


def test_a_failing_write_is_logged_once_and_the_watcher_goes_on(opt_in, steady, tmp_path):
    blocker = tmp_path / "blocker"
    blocker.write_text("a file where the directory should be\n")
    status = blocker / "status.json"
    opt_in(QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(status))

    def on_cycle(n):
        if n == 4:
            blocker.unlink()  # from now on the file can be written

    lines = steady(stop_after=6, on_cycle=on_cycle)
    with pytest.raises(Stop):
        asyncio.run(shipwarden.watch_loop("/srv/app", "main", 0))
    problems = [m for m in lines if m.startswith("Status file")]
    assert problems == [
        f"Status file not written: [Errno 20] Not a directory: {str(status)!r}",
        f"Status file written again: {status}",
    ]
    # The cycles ran all the while, and the file holds the last one.
    assert lines.count("No new commits (HEAD=aaaaaaaa)") == 6
    assert json.loads(status.read_text())["state"] == "checking"


def test_errors_reach_the_file_scrubbed_of_secrets(opt_in, monkeypatch, tmp_path):
    status = tmp_path / "status.json"
    opt_in(QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(status))
    token = "s3cr3t-token-value"
    monkeypatch.setattr(shipwarden, "origin_credential", token)
    err = f"fatal: unable to access 'https://me:{token}@example.com/r.git/': denied\n"
    seen = []

    def get_remote_head(repo, branch):
        if seen:
            raise Stop
        seen.append(1)
        return "b" * 40

    monkeypatch.setattr(shipwarden, "log", lambda msg: None)
    monkeypatch.setattr(shipwarden, "get_local_head", lambda repo: "a" * 40)
    monkeypatch.setattr(shipwarden, "get_remote_head", get_remote_head)
    monkeypatch.setattr(shipwarden, "get_changed_files", lambda repo, a, b: ["x.py"])
    monkeypatch.setattr(shipwarden, "run_git", lambda args, cwd: (128, "", err))
    with pytest.raises(Stop):
        asyncio.run(shipwarden.watch_loop("/srv/app", "main", 0))
    text = status.read_text()
    assert token not in text
    assert json.loads(text)["last_error"]["message"] == (
        "git reset --hard failed: fatal: unable to access 'https://***@example.com/r.git/': "
        "denied, will retry next cycle")


def test_without_the_setting_no_file_is_written(steady, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    lines = steady(stop_after=2)
    with pytest.raises(Stop):
        asyncio.run(shipwarden.watch_loop("/srv/app", "main", 0))
    assert os.listdir(tmp_path) == [] and not [m for m in lines if "Status" in m]


@pytest.mark.slow
def test_a_restart_leaves_the_restarting_document(repos, tmp_path):
    """The real watcher ends by its group's SIGTERM; its last word is in the file."""
    status = tmp_path / "status.json"
    env = watcher_env(repos.work, QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(status))
    with Child(WATCHER_ARGV, env) as watcher:
        watcher.wait_for("No new commits")
        head = repos.push({"app/main.py": "print('v2')\n"}, "code")
        watcher.wait_for("Code changes require restart")
        watcher.proc.wait(timeout=WAIT)
    doc = json.loads(status.read_text())
    check_schema(doc)
    assert doc["state"] == "restarting" and doc["local_head"] == head
    assert doc["last_update"]["restart"] is True
