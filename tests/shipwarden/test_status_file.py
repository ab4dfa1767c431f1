"""The status file (QUOLVAT_AUTO_DEPLOY_STATUS_FILE): the document the watcher writes at each
state of its cycle, on real git repositories, in the module's one schema and laid out as
json.dumps lays it out; that readers only ever see whole documents; that a clean stop leaves
`stopped` and a restart `restarting`; that the file is never written through a link or into
anything but a regular file; that a file that cannot be written is reported once and never
stops the watcher; that no secret reaches it."""

import asyncio
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

import shipwarden
from entry_support import WAIT, WATCHER_ARGV, Child, watcher_env
from kit import until
from status_support import ROOT, wait_for_state

KEYS = set(shipwarden._status_template())


class Stop(BaseException):
    """Ends an in-process run."""


def check_schema(doc, text=None):
    """A valid document of the one schema, with every key of this version; `text`, when
    given, is the file's, which must be laid out as json.dumps lays the document out."""
    assert set(doc) == KEYS
    shipwarden._status_verdict(doc)  # ValueError naming what does not fit the schema
    for key in ("started", "updated", "last_check", "last_success", "next_check"):
        value = doc[key]
        if value is not None:
            stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(value["epoch"])))
            assert value["iso"] == stamp and abs(value["epoch"] - time.time()) < 600
            # The same moment on the boot clock, which ages are taken from.
            assert abs(value["boot"] - time.clock_gettime(time.CLOCK_BOOTTIME)) < 600
    if text is not None:
        assert text == json.dumps(doc, indent=2, ensure_ascii=False) + "\n"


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
        text = status.read_text()
        doc = json.loads(text)
        check_schema(doc, text)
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
    assert (first["pid"], first["pid_ns"]) == (os.getpid(), os.readlink("/proc/self/ns/pid"))
    assert (first["boot_id"], first["time_ns"]) == (
        pathlib.Path("/proc/sys/kernel/random/boot_id").read_text().strip(),
        os.readlink("/proc/self/ns/time"))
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
        # Read until the watcher has rewritten the file many times: the count of rewrites seen,
        # not a stretch of time, so a slow machine only makes the test take longer.
        reads, updates, last = [0], set(), {}

        def rewritten_many_times():
            with open(status, "rb") as f:
                last["doc"] = json.loads(f.read())  # a torn document would not parse
            reads[0] += 1
            updates.add(last["doc"]["updated"]["epoch"])
            return len(updates) > 20

        until(rewritten_many_times, lambda: f"21 rewrites seen ({reads[0]} reads, "
                                            f"{len(updates)} rewrites)", WAIT, every=0)
        doc = last["doc"]
        check_schema(doc)
        assert doc["pid"] == watcher.proc.pid
    assert len(updates) > 20, (reads, len(updates))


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
    # The cycles ran all the while, and the file holds the end of the last one: a stop.
    assert lines.count("No new commits (HEAD=aaaaaaaa)") == 6
    assert json.loads(status.read_text())["state"] == "stopped"


@pytest.fixture
def failed_reset(opt_in, monkeypatch, tmp_path):
    """failed_reset(err): one cycle with new commits whose reset fails with `err`, under a
    status file; gives the file's path and the log lines."""
    def run(err):
        status = tmp_path / "status.json"
        opt_in(QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(status))
        logged, seen = [], []

        def get_remote_head(repo, branch):
            if seen:
                raise Stop
            seen.append(1)
            return "b" * 40

        monkeypatch.setattr(shipwarden, "log", logged.append)
        monkeypatch.setattr(shipwarden, "get_local_head", lambda repo: "a" * 40)
        monkeypatch.setattr(shipwarden, "get_remote_head", get_remote_head)
        monkeypatch.setattr(shipwarden, "get_changed_files", lambda repo, a, b: ["x.py"])
        monkeypatch.setattr(shipwarden, "run_git", lambda args, cwd: (128, "", err))
        with pytest.raises(Stop):
            asyncio.run(shipwarden.watch_loop("/srv/app", "main", 0))
        return status, logged

    return run


def test_errors_reach_the_file_scrubbed_of_secrets(failed_reset, monkeypatch):
    token = "s3cr3t-token-value"
    monkeypatch.setattr(shipwarden, "origin_credential", token)
    status, _ = failed_reset(
        f"fatal: unable to access 'https://me:{token}@example.com/r.git/': denied\n")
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


STOP_WRAPPER = [sys.executable, str(ROOT / "scripts" / "shipwarden-watch.py")]


@pytest.mark.slow
@pytest.mark.parametrize("argv, signum", [
    (STOP_WRAPPER, signal.SIGTERM),   # the container's start-up command, stopped
    (WATCHER_ARGV, signal.SIGINT),    # the module run plainly, interrupted
], ids=["stop wrapper, TERM", "plain, INT"])
def test_a_clean_stop_leaves_stopped(repos, tmp_path, status, argv, signum):
    path = tmp_path / "status.json"
    env = dict(watcher_env(repos.work, QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(path)),
               QUOLVAT_AUTO_DEPLOY_INTERVAL="3600")
    with Child(argv, env) as watcher:
        wait_for_state(path, "waiting")  # the loop is in its wait, its handlers set
        watcher.proc.send_signal(signum)
        watcher.wait_for("Watcher cancelled, exiting")
        watcher.proc.wait(timeout=WAIT)
    text = path.read_text()
    doc = json.loads(text)
    check_schema(doc, text)
    assert (doc["state"], doc["next_check"]) == ("stopped", None)
    code, out, _ = status("--file", str(path))
    assert code == 1 and out.splitlines()[1].startswith(
        f"  ! the watcher (pid {watcher.proc.pid}) stopped ")


def dangling(path):
    path.symlink_to(path.with_name("nowhere") / "status.json")


def to_victim(path):
    victim = path.parent.parent / "victim"
    victim.write_text("keep me\n")
    path.symlink_to(victim)


# What sits where the status file goes; a watcher (root, say) whose status path lies in a
# directory others can write must not replace or create whatever a link there names.
NOT_FOLLOWED = [
    ("a link to another file", to_victim, "is a symbolic link, not followed"),
    ("a dangling link", dangling, "is a symbolic link, not followed"),
    ("a FIFO", os.mkfifo, "is not a regular file"),
]


@pytest.mark.parametrize("make, why", [n[1:] for n in NOT_FOLLOWED],
                         ids=[n[0] for n in NOT_FOLLOWED])
def test_the_file_is_never_written_through_a_link(opt_in, steady, tmp_path, make, why):
    status = tmp_path / "run" / "status.json"
    status.parent.mkdir()
    make(status)
    opt_in(QUOLVAT_AUTO_DEPLOY_STATUS_FILE=str(status))
    before = {p.name: (p.is_symlink(), p.read_bytes() if p.is_file() else None)
              for p in tmp_path.rglob("*")}

    def on_cycle(n):
        if n == 3:  # the operator removes it: from now on the file is written
            status.unlink()

    lines = steady(stop_after=4, on_cycle=on_cycle)
    with pytest.raises(Stop):
        asyncio.run(shipwarden.watch_loop("/srv/app", "main", 0))
    problems = [m for m in lines if m.startswith("Status file")]
    assert problems == [f"Status file not written: {status} {why}",
                        f"Status file written again: {status}"]
    after = {p.name: (p.is_symlink(), p.read_bytes() if p.is_file() else None)
             for p in tmp_path.rglob("*") if p != status}
    assert after == {k: v for k, v in before.items() if k != "status.json"}
    assert not status.is_symlink() and json.loads(status.read_text())["state"] == "stopped"
    assert sorted(os.listdir(status.parent)) == ["status.json"]  # no temporary file left


def test_a_long_error_is_cut_to_what_the_reader_takes(failed_reset):
    """A reset that fails on 30,000 files names every one; the log keeps them, the document
    the first 16 KiB, and the status command still reads it."""
    status, logged = failed_reset(
        "".join(f"error: unable to unlink old 'data/{i:05}.bin': Device or resource busy\n"
                for i in range(30_000)))
    full = next(m for m in logged if m.startswith("git reset --hard failed: "))
    doc, problem, _ = shipwarden._status_read(str(status))
    assert problem is None
    message = doc["last_error"]["message"]
    kept = message[:message.rindex(" [")]
    assert len(kept.encode()) <= 16 * 1024 and full.startswith(kept)
    assert message.endswith(f" [{len(full.encode()) - len(kept.encode())} more bytes in the log]")
