"""The watcher's module body, its log line and the git runner."""

import json
import os
import pathlib
import re
import subprocess
import sys
import types

import pytest

import shipwarden as sw
from kit import BUILD
from gitfixtures import git, init_repo
from entry_support import given_token

STAMP = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[auto_deploy\] "


def test_namespace_holds_the_public_names_in_order():
    public = [k for k in vars(sw) if not k.startswith("_")]
    assert public == [
        "asyncio", "os", "subprocess", "sys", "time", "Path", "DEFAULT_INTERVAL", "DEFAULT_REPO",
        "DEFAULT_BRANCH", "RESTART_TRIGGER_PATTERNS", "NO_RESTART_PATTERNS", "origin_credential",
        "log", "run_git", "get_local_head", "get_remote_head", "get_changed_files",
        "should_restart", "trigger_restart", "watch_loop", "main",
    ]
    assert sw.RESTART_TRIGGER_PATTERNS == (".py", ".so", ".json", "requirements.txt")
    assert sw.NO_RESTART_PATTERNS == (".md", ".png", ".jpg", ".gif", ".txt", "Dockerfile")
    assert sw.DEFAULT_INTERVAL == 180 and sw.origin_credential is None
    assert sw.run_git.__defaults__ == (60,)
    assert sw.run_git.__annotations__ == {
        "args": "list[str]", "cwd": "str", "timeout": "int", "return": "tuple[int, str, str]"}
    assert sw.log.__annotations__ == {"msg": "str", "return": "None"}


def import_in_child(env_extra, code="print(shipwarden.DEFAULT_REPO, shipwarden.DEFAULT_BRANCH)"):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUOLVAT_AUTO_DEPLOY_")}
    env.update(env_extra)
    script = f"import sys; sys.path[:0] = [{str(BUILD / 'python')!r}]\nimport shipwarden\n{code}"
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=30)


@pytest.mark.parametrize(
    "env, shown",
    [
        ({}, "/app main"),
        ({"QUOLVAT_AUTO_DEPLOY_REPO": "/srv/x", "QUOLVAT_AUTO_DEPLOY_BRANCH": "prod"}, "/srv/x prod"),
        ({"QUOLVAT_AUTO_DEPLOY_REPO": ""}, " main"),
    ],
)
def test_defaults_come_from_the_environment_at_import(env, shown):
    r = import_in_child(env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == shown + "\n"


def test_import_reads_only_repo_and_branch_and_starts_nothing():
    r = import_in_child({"QUOLVAT_AUTO_DEPLOY_INTERVAL": "x", "QUOLVAT_AUTO_DEPLOY_DISABLE": "1"},
                        code="import importlib; assert importlib.import_module('shipwarden') is shipwarden")
    assert r.returncode == 0 and r.stdout == ""


@pytest.mark.parametrize("msg", ["", "hello", "two\nlines", "ünïcode ✓"])
def test_log_line(capsys, msg):
    assert sw.log(msg) is None
    out = capsys.readouterr().out
    assert re.fullmatch(STAMP + re.escape(msg) + "\n", out)


class StrSub(str):
    pass


@pytest.mark.parametrize("bad", [None, 3, StrSub("x")])
def test_log_refuses_non_str(capsys, bad):
    with pytest.raises(TypeError, match=r"^Argument 'msg' has incorrect type \(expected str, got"):
        sw.log(bad)
    assert capsys.readouterr().out == ""


def test_log_uses_the_module_time(monkeypatch, capsys):
    monkeypatch.setattr(sw, "time", types.SimpleNamespace(strftime=lambda fmt: "T:" + fmt))
    sw.log("m")
    assert capsys.readouterr().out == "[T:%Y-%m-%d %H:%M:%S] [auto_deploy] m\n"


@pytest.fixture
def repo(tmp_path, git_env):
    path = init_repo(tmp_path / "repo")
    git(path, "commit", "-q", "--allow-empty", "-m", "one")
    return str(path)


def test_run_git_success_keeps_output_as_received(repo):
    rc, out, err = sw.run_git(["rev-parse", "HEAD"], repo)
    assert rc == 0 and re.fullmatch(r"[0-9a-f]{40}\n", out) and err == ""


def test_run_git_reports_gits_own_failure(tmp_path):
    rc, out, err = sw.run_git(["rev-parse", "HEAD"], str(tmp_path))
    assert rc == 128 and out == "" and err.startswith("fatal: not a git repository") and err.endswith("\n")


def test_run_git_folds_start_failures(tmp_path, monkeypatch):
    missing = str(tmp_path / "missing")
    assert sw.run_git(["status"], missing) == (-1, "", f"[Errno 2] No such file or directory: {missing!r}")
    monkeypatch.setenv("PATH", str(tmp_path))
    assert sw.run_git(["status"], str(tmp_path)) == (-1, "", "[Errno 2] No such file or directory: 'git'")


def test_run_git_non_string_argument(repo):
    assert sw.run_git(["log", 1], repo) == (-1, "", "expected str, bytes or os.PathLike object, not int")


@pytest.mark.slow
def test_run_git_timeout_is_truncated_and_reported(tmp_path, monkeypatch):
    fake = tmp_path / "git"
    fake.write_text("#!/bin/sh\nexec sleep 30\n")
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    rc, out, err = sw.run_git(["fetch", "origin", "main", "--tags"], str(tmp_path), timeout=1.9)
    assert (rc, out, err) == (-1, "", "git fetch origin main --tags timed out after 1s")


def test_run_git_time_out_of_zero_expires_at_once(tmp_path, monkeypatch):
    """The child's group is killed and the child reaped on the way out (no warning about a
    child still running)."""
    fake = tmp_path / "git"
    fake.write_text("#!/bin/sh\nexec sleep 30\n")
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    assert sw.run_git(["status"], str(tmp_path), 0) == (-1, "", "git status timed out after 0s")


class Recorder:
    """A stand-in `subprocess` that records each Popen() call and its communicate()."""

    DEVNULL = subprocess.DEVNULL
    PIPE = subprocess.PIPE
    TimeoutExpired = subprocess.TimeoutExpired

    def __init__(self, outputs=(None, None), raises=None):
        self.calls = []
        self.outputs = outputs
        self.raises = raises

    def Popen(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.given = given_token(kwargs.get("env"))
        return Child(self)


class Child:
    """The recorded child: already ended with status 0 when communicate() is called."""

    pid, stdout, stderr, returncode = None, None, None, None

    def __init__(self, recorder):
        self.recorder = recorder

    def communicate(self, **kwargs):
        self.recorder.calls.append(("communicate", kwargs))
        if self.recorder.raises:
            raise self.recorder.raises()  # a fresh exception: a re-raised one grows its traceback
        self.returncode = 0
        return self.recorder.outputs

    def wait(self):
        self.recorder.calls.append(("wait",))


def test_run_git_starts_git_as_documented(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(sw, "subprocess", rec)
    args = ["status"]
    assert sw.run_git(args, "/repo", True) == (0, "", "")
    (pos, kw), communicate = rec.calls
    assert pos == (["git", "status"],) and args == ["status"]
    assert list(kw.items()) == [("cwd", "/repo"), ("stdin", subprocess.DEVNULL),
                                ("stdout", subprocess.PIPE), ("stderr", subprocess.PIPE),
                                ("text", True), ("process_group", 0)]
    assert communicate == ("communicate", {"timeout": 1})


def test_run_git_timeout_beats_generic_handler(monkeypatch):
    rec = Recorder(raises=lambda: subprocess.TimeoutExpired(["git"], 5))
    monkeypatch.setattr(sw, "subprocess", rec)
    assert sw.run_git(["ls-remote", "origin", "main"], "/r", timeout=5) == (
        -1, "", "git ls-remote origin main timed out after 5s")
    assert rec.calls[-1] == ("wait",)  # the child is reaped before the result is given


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_run_git_lets_base_exceptions_through(monkeypatch, exc):
    rec = Recorder(raises=exc)
    monkeypatch.setattr(sw, "subprocess", rec)
    with pytest.raises(exc):
        sw.run_git(["status"], "/r")
    assert rec.calls[-1] == ("wait",)


@pytest.mark.parametrize(
    "args, cwd, timeout, message",
    [
        (("status",), "/r", 60, "Argument 'args' has incorrect type (expected list, got tuple)"),
        (["status"], None, 60, "Argument 'cwd' has incorrect type (expected str, got NoneType)"),
        (["status"], "/r", "60", "Argument 'timeout' has incorrect type (expected int, got str)"),
    ],
)
def test_run_git_argument_checks_run_before_any_child(monkeypatch, args, cwd, timeout, message):
    rec = Recorder()
    monkeypatch.setattr(sw, "subprocess", rec)
    with pytest.raises(TypeError) as info:
        sw.run_git(args, cwd, timeout)
    assert str(info.value) == message and rec.calls == []


@pytest.mark.parametrize("command, gets_credential", [
    (["fetch", "origin", "main", "--tags"], True), (["ls-remote", "origin", "main"], True),
    (["rev-parse", "HEAD"], False), (["reset", "--hard", "origin/main"], False),
    (["remote", "get-url", "origin"], False), ([], False),
])
def test_credential_reaches_network_commands_only(monkeypatch, command, gets_credential):
    rec = Recorder()
    monkeypatch.setattr(sw, "subprocess", rec)
    monkeypatch.setattr(sw, "origin_credential", "tok-123")
    sw.run_git(command, "/r")
    (pos, kw), _ = rec.calls
    assert "tok-123" not in repr(pos)
    if not gets_credential:
        assert "env" not in kw
        return
    env = kw["env"]
    assert rec.given == "tok-123"
    config = [(env[f"GIT_CONFIG_KEY_{i}"], env[f"GIT_CONFIG_VALUE_{i}"])
              for i in range(int(env["GIT_CONFIG_COUNT"]))]
    assert all(key == f"credential.https://{sw._CODE_HOST}/.helper" for key, _ in config)
    assert not any("tok-123" in value for _, value in config)


# ---- a process group is signalled only while its leader is unreaped -----------------------
# run_git kills git's process group when communicate fails. When it fails after git has been
# reaped (output that does not decode), git's pid, which is its group's id, is free: another
# process may have taken it and lead a group of that id. Run in a PID namespace of its own,
# where the next pid can be chosen, so that the pid is taken for certain.

PID_REUSE = r"""
import json, os, subprocess, sys, types
import shipwarden

case, repo = sys.argv[1], sys.argv[2]
report = {}

class Popen(subprocess.Popen):
    # communicate as the module's subprocess has it, with a victim made at the worst moment
    def communicate(self, *args, **kwargs):
        try:
            return super().communicate(*args, **kwargs)
        except UnicodeDecodeError:
            # git has been reaped: its pid is free, and a new process group takes it.
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(str(self.pid - 1))
            report["victim"] = subprocess.Popen(
                ["sh", "-c", "read x; echo alive"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                text=True, process_group=0)
            report["took_the_pid"] = report["victim"].pid == self.pid
            raise

shipwarden.subprocess = types.SimpleNamespace(
    Popen=Popen, PIPE=subprocess.PIPE, DEVNULL=subprocess.DEVNULL,
    TimeoutExpired=subprocess.TimeoutExpired)
if case == "undecodable":
    result = shipwarden.run_git(["cat-file", "-p", "HEAD:blob.bin"], repo)
    victim = report.pop("victim")
    victim.stdin.write("\n")
    victim.stdin.flush()
    report["group_signalled"] = victim.stdout.readline() != "alive\n"
    victim.kill()
    victim.wait()
else:  # git hangs with a helper in its group: the time-out ends both
    result = shipwarden.run_git(["status"], repo, 1)
    helper = int(open(os.path.join(repo, "helper.pid")).read())
    # The helper is this process's child now (process 1 of the namespace): its end says how.
    _, status = os.waitpid(helper, 0)
    report["group_signalled"] = os.WIFSIGNALED(status) and os.WTERMSIG(status) == 9
report["result"] = list(result)
print(json.dumps(report))
"""

GROUP_ENDINGS = [
    # (case, how run_git ends, whether git's group is signalled)
    ("undecodable", [-1, "", "'utf-8' codec can't decode byte 0xff in position 0: invalid start "
                     "byte"], False),
    ("time-out", [-1, "", "git status timed out after 1s"], True),
]


@pytest.mark.slow
@pytest.mark.parametrize("case, result, signalled", GROUP_ENDINGS,
                         ids=[c[0] for c in GROUP_ENDINGS])
def test_a_group_is_signalled_only_while_its_leader_is_unreaped(tmp_path, repo, case, result,
                                                                 signalled):
    unshare = ["unshare", "--pid", "--fork", "--mount-proc"]
    if subprocess.run([*unshare, "true"], capture_output=True).returncode != 0:
        pytest.skip("needs a PID namespace of its own (unshare)")
    (pathlib.Path(repo) / "blob.bin").write_bytes(b"\xff\xfe not text\n")
    git(repo, "add", "blob.bin")
    git(repo, "commit", "-qm", "binary")
    bindir = tmp_path / "bin"
    bindir.mkdir()
    if case == "time-out":
        fake = bindir / "git"
        fake.write_text(f"#!/bin/sh\nsleep 30 & echo $! > {repo}/helper.pid\nexec sleep 30\n")
        fake.chmod(0o755)
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"),
               PATH=f"{bindir}{os.pathsep}{os.environ['PATH']}")
    done = subprocess.run([*unshare, sys.executable, "-c", PID_REUSE, case, repo], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report.pop("took_the_pid", True), "the victim did not get git's pid"
    assert report == {"result": result, "group_signalled": signalled}
