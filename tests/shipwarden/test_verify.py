"""The check before applying (QUOLVAT_AUTO_DEPLOY_VERIFY=1), on real git repositories: a new
commit's changed .py files must compile, its .json and .toml files must parse, and the
operator's command must pass in a scratch checkout; a commit that fails is not applied, is
logged once and held back until the branch moves on. The working copy, its index and its .git
are never touched by the check, and nothing of the scratch checkout stays behind."""

import pathlib
import shlex
import sys
import time

import pytest

from gitfixtures import git

FAILED = "failed its check, holding it back until the branch moves on: "


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """The temporary area the check's scratch checkouts go to, watched for leftovers."""
    path = tmp_path / "tmp"
    path.mkdir()
    monkeypatch.setenv("TMPDIR", str(path))
    return path


def git_dir_snapshot(work):
    """What of .git a check could change: the entries and the index's bytes (fetch and reset
    rewrite other files as they always do)."""
    entries = {p.name for p in (work / ".git").iterdir()}
    return entries, (work / ".git" / "index").read_bytes()


def held_back_once(messages, head):
    failures = [m for m in messages if m.startswith(f"Commit {head[:8]} {FAILED}")]
    assert len(failures) == 1, messages
    return failures[0].removeprefix(f"Commit {head[:8]} {FAILED}")


CHECKED_FILES = [
    ("python syntax", {"app/main.py": "def f(:\n    pass\n"},
     "app/main.py: SyntaxError: invalid syntax (line 1)"),
    ("python indentation", {"app/util.py": "if True:\nprint(1)\n"},
     "app/util.py: IndentationError: expected an indented block after 'if' statement on line 1"
     " (line 2)"),
    ("python compiles but does not parse as a statement", {"app/x.py": "return 1\n"},
     "app/x.py: SyntaxError: 'return' outside function (line 1)"),
    ("python null byte", {"app/nul.py": b"x = 1\0\n"},
     "app/nul.py: SyntaxError: source code string cannot contain null bytes"),
    ("python undecodable", {"app/latin.py": b"name = '\xe9'\n"},
     "app/latin.py: SyntaxError: Non-UTF-8 code starting with '\\xe9' on line 1, but no "
     "encoding declared; see https://peps.python.org/pep-0263/ for details (line 1)"),
    ("json", {"config/settings.json": '{"debug": true,}\n'},
     "config/settings.json: JSONDecodeError: Illegal trailing comma before end of object: "
     "line 1 column 15 (char 14)"),
    ("toml", {"pyproject.toml": "[project]\nname = \n"},
     "pyproject.toml: TOMLDecodeError: Invalid value (at line 2, column 8)"),
    ("toml not utf-8", {"conf.toml": b"name = '\xff'\n"},
     "conf.toml: UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 8: "
     "invalid start byte"),
    ("two failing files: the first is named", {"a.json": "[", "b.json": "{"},
     "a.json: JSONDecodeError: Expecting value: line 1 column 2 (char 1) "
     "(and 1 more file(s) failing)"),
]


@pytest.mark.parametrize("files, problem", [c[1:] for c in CHECKED_FILES],
                         ids=[c[0] for c in CHECKED_FILES])
def test_a_failing_file_is_never_applied_and_logged_once(cycles, repos, scratch, files, problem):
    before = git_dir_snapshot(repos.work)
    bad = repos.push(files, "broken")
    messages, _ = cycles.run(3, QUOLVAT_AUTO_DEPLOY_VERIFY="1")
    assert held_back_once(messages, bad) == problem
    # Held back: the later cycles check nothing and say nothing beyond their first line.
    assert messages[-2:] == ["Checking for updates...", "Checking for updates..."]
    assert repos.head() == repos.first and cycles.restarts == []
    assert git(repos.work, "status", "--porcelain", "--ignored") == ""
    assert git_dir_snapshot(repos.work)[0] == before[0] | {"FETCH_HEAD"}
    assert git_dir_snapshot(repos.work)[1] == before[1]
    assert list(scratch.iterdir()) == []


def test_files_that_pass_or_are_not_checked_are_applied(cycles, repos, scratch):
    # A broken file already in the working copy, deleted by the new commit: not checked.
    repos.push({"old/broken.py": "def (\n"}, "broken, before the check was on")
    git(repos.work, "pull", "-q")
    (repos.dev / "link.py").symlink_to("nowhere")
    good = repos.push({
        "app/main.py": "print('v2')\n",
        "app/latin.py": b"# -*- coding: latin-1 -*-\nname = '\xe9'\n",
        "app/warns.py": "pattern = '\\d'\n",  # a SyntaxWarning is no failure
        "config/settings.json": '{"debug": false}\n',
        "pyproject.toml": "[project]\nname = 'app'\n",
        "notes.yaml": ": : not checked\n",
        "link.py": "",
    }, "good", delete=["old/broken.py"])
    messages, _ = cycles.run(1, QUOLVAT_AUTO_DEPLOY_VERIFY="1")
    assert f"Check passed for {good[:8]}: 5 file(s) compiled or parsed" in messages
    assert repos.head() == good and len(cycles.restarts) == 1
    assert not any("Warning" in m for m in messages)
    assert list(scratch.iterdir()) == []


def test_held_back_until_the_branch_moves_on(cycles, repos):
    bad = repos.push({"app/main.py": "print(\n"}, "broken")
    fixed = []

    def push_fix(wait):
        if wait == 3:
            fixed.append(repos.push({"app/main.py": "print('fixed')\n"}, "fix"))

    messages, _ = cycles.run(4, push_fix, QUOLVAT_AUTO_DEPLOY_VERIFY="1")
    held_back_once(messages, bad)
    moved = messages.index(f"The branch moved on from held-back {bad[:8]} to {fixed[0][:8]}")
    assert messages[moved + 1:moved + 4] == [
        f"New commits detected: {repos.first[:8]} -> {fixed[0][:8]}",
        "Changed files (1): ['app/main.py']",
        f"Check passed for {fixed[0][:8]}: 1 file(s) compiled or parsed",
    ]
    assert repos.head() == fixed[0] and cycles.restarts == ["1 code file(s) changed"]


def test_a_check_that_cannot_be_made_is_tried_again(cycles, repos, fake_git):
    fake_git('[ "$1" = diff-tree ] && { echo "fatal: bad object" >&2; exit 128; }')
    new = repos.push({"app/main.py": "print('v2')\n"}, "v2")
    messages, _ = cycles.run(2, QUOLVAT_AUTO_DEPLOY_VERIFY="1")
    retry = f"Could not check {new[:8]}: fatal: bad object, will retry next cycle"
    assert messages.count(retry) == 2
    assert repos.head() == repos.first


# --- the operator's command ---------------------------------------------------------------

# Runs in the scratch checkout: its files are the new commit's, it is not the working copy,
# and the access token is not in its environment.
CHECK_SCRIPT = """\
import os, pathlib, sys
here = pathlib.Path.cwd()
assert pathlib.Path("app/main.py").read_text() == "print('v2')\\n", "wrong files"
assert not (here / ".git").exists(), "a git directory"
assert "QUOLVAT_AUTO_DEPLOY_GIT_TOKEN" not in os.environ, "the token"
print("checked", here.name)
sys.exit(int(sys.argv[1]))
"""

COMMANDS = [
    ("passes", "{check} 0", 30, None),
    # Below the shortest time-out allowed the default is used: no commit fails for it.
    ("a time-out too short to meet", "{check} 0", "1e-9", None),
    ("fails with its last line", "{check} 3", 30,
     "verify command exited with status 3; last output: checked tree"),
    ("last line cut and cleared of secrets",
     "sh -c 'echo first; printf \"%0300d https://u:tok3n@example.invalid/x\\n\\n\" 0; exit 1'", 30,
     "verify command exited with status 1; last output: " + "0" * 200 + "..."),
    ("secret in a short last line",
     "sh -c 'echo see https://u:tok3n@example.invalid/x; exit 1'", 30,
     "verify command exited with status 1; last output: see https://***@example.invalid/x"),
    ("ended by a signal", "sh -c 'kill -9 $$'", 30, "verify command was ended by signal 9"),
    ("cannot start", "no-such-check-program --now", 30,
     "verify command could not start: [Errno 2] No such file or directory: "
     "'no-such-check-program'"),
]


@pytest.mark.parametrize("command, timeout, problem", [c[1:] for c in COMMANDS],
                         ids=[c[0] for c in COMMANDS])
def test_operator_command(cycles, repos, scratch, tmp_path, monkeypatch, command, timeout,
                          problem):
    (tmp_path / "check.py").write_text(CHECK_SCRIPT)
    command = command.replace("{check}", shlex.join([sys.executable, str(tmp_path / "check.py")]))
    monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN", "tok3n")
    before = git_dir_snapshot(repos.work)
    new = repos.push({"app/main.py": "print('v2')\n"}, "v2")
    messages, _ = cycles.run(2, QUOLVAT_AUTO_DEPLOY_VERIFY="1",
                             QUOLVAT_AUTO_DEPLOY_VERIFY_COMMAND=command,
                             QUOLVAT_AUTO_DEPLOY_VERIFY_TIMEOUT_S=str(timeout))
    if problem is None:
        assert (f"Check passed for {new[:8]}: 1 file(s) compiled or parsed, verify command "
                "exited with status 0") in messages
        assert repos.head() == new
    else:
        assert held_back_once(messages, new) == problem
        assert repos.head() == repos.first
        assert git(repos.work, "status", "--porcelain", "--ignored") == ""
        assert git_dir_snapshot(repos.work)[1] == before[1]
    assert not any("tok3n" in m for m in messages)
    assert list(scratch.iterdir()) == []


@pytest.mark.parametrize("helper", ["sleep 60", "setsid sleep 60"],
                         ids=["in its group", "in a session of its own"])
def test_command_past_its_time_limit_is_ended_with_what_it_started(cycles, repos, scratch,
                                                                     tmp_path, helper):
    marker = tmp_path / "helper.pid"
    # The command leaves a helper of its own running, then takes too long itself. A helper
    # that left the command's session comes back to the watcher, which ends it too.
    command = (f"sh -c '{helper} & echo $! > {shlex.quote(str(marker))}; echo working; "
               "sleep 60'")
    new = repos.push({"app/main.py": "print('v2')\n"}, "v2")
    began = time.monotonic()
    messages, _ = cycles.run(1, QUOLVAT_AUTO_DEPLOY_VERIFY="1",
                             QUOLVAT_AUTO_DEPLOY_VERIFY_COMMAND=command,
                             QUOLVAT_AUTO_DEPLOY_VERIFY_TIMEOUT_S="1.5")
    assert time.monotonic() - began < 20
    assert held_back_once(messages, new) == \
        "verify command timed out after 1.5s; last output: working"
    # Killed and reaped by the watcher before the check's line, and no zombie of it left.
    assert not pathlib.Path(f"/proc/{int(marker.read_text())}").exists()
    assert zombie_children() == []
    assert list(scratch.iterdir()) == [] and repos.head() == repos.first


def zombie_children():
    """This process's children that have ended and were never reaped."""
    found = []
    for task in pathlib.Path("/proc/self/task").iterdir():
        for pid in (task / "children").read_text().split():
            stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
            if stat.rsplit(")", 1)[1].split()[0] == "Z":
                found.append(int(pid))
    return found


def test_command_is_not_run_when_a_file_fails(cycles, repos, tmp_path):
    ran = tmp_path / "ran"
    bad = repos.push({"app/main.py": "print(\n"}, "broken")
    messages, _ = cycles.run(1, QUOLVAT_AUTO_DEPLOY_VERIFY="1",
                             QUOLVAT_AUTO_DEPLOY_VERIFY_COMMAND=f"touch {shlex.quote(str(ran))}")
    held_back_once(messages, bad)
    assert not ran.exists()


# --- the commit applied is the commit checked ---------------------------------------------

# A fetch killed while it updated the tracking ref leaves refs/remotes/origin/main.lock: every
# later fetch downloads the new commits but fails to move origin/main, and the listing reports
# the remote's head. The reset must then apply the id the cycle saw (and checked), never the
# ref the fetch could not move (which, with the check on, is the commit that failed it).
STALE_REF_LOCK = [
    # (settings, the first push (a broken one is refused), what the reset gets, where HEAD ends)
    ("check before applying", {"QUOLVAT_AUTO_DEPLOY_VERIFY": "1"}, {"app/main.py": "print(\n"},
     "fix", "fix"),
    ("rollback", {"QUOLVAT_AUTO_DEPLOY_ROLLBACK": "1"}, {"README.md": "v2\n"}, "fix", "fix"),
    # The contract's reset to origin/<branch>: it falls short of the head and says so.
    ("no setting", {}, {"README.md": "v2\n"}, "origin/main", "first"),
]


@pytest.mark.parametrize("settings, first, reset_to, lands_on",
                         [c[1:] for c in STALE_REF_LOCK], ids=[c[0] for c in STALE_REF_LOCK])
def test_a_stale_tracking_ref_lock_never_applies_an_unchecked_commit(
        cycles, repos, settings, first, reset_to, lands_on):
    heads = {"first": repos.push(first, "first")}
    lock = repos.work / ".git" / "refs" / "remotes" / "origin" / "main.lock"

    def lock_and_fix(wait):
        if wait == 2:  # after the first check
            lock.write_text(heads["first"] + "\n")  # what a killed fetch leaves
            heads["fix"] = repos.push({"app/main.py": "print('fixed')\n"}, "fix")

    messages, _ = cycles.run(2, lock_and_fix, **settings)
    assert repos.head(rev="origin/main") == heads["first"]  # the fetch never moved it
    assert any(m.startswith("git fetch failed: ") and "main.lock" in m for m in messages)
    if "QUOLVAT_AUTO_DEPLOY_VERIFY" in settings:
        held_back_once(messages, heads["first"])
    fix = heads["fix"]
    reflog = git(repos.work, "reflog", "-1", "--format=%gs").strip()
    assert reflog == f"reset: moving to {heads.get(reset_to, reset_to)}"
    assert repos.head() == heads[lands_on]
    if lands_on == "first":
        assert messages[-1] == (f"Reset left HEAD at {heads['first'][:8]}, not {fix[:8]}: the "
                                "fetch did not bring that commit, will retry next cycle")
    else:
        assert git(repos.work, "status", "--porcelain") == ""
        assert cycles.restarts == ["1 code file(s) changed"]
