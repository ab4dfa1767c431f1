"""Repository queries against real repositories: local head, remote head (fetch, with the
reference listing as fallback) and the changed files between two commits."""

import pytest

import shipwarden
from cycle_support import log_messages, module_settings
from gitfixtures import git

FETCH_FAILS = """
case "$1" in
fetch) echo "fatal: could not read from remote repository" >&2; exit 128 ;;
ls-remote) cat "$0.listing"; exit 0 ;;
esac
"""


def install_listing(fake_git, listing):
    script = fake_git(FETCH_FAILS)
    script.with_name("git.listing").write_text(listing)


class TestLocalHead:
    def test_returns_the_commit_id_without_newline(self, repos, capsys):
        head = shipwarden.get_local_head(str(repos.work))
        assert head == repos.first
        assert len(head) == 40
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("kind", ["no commit yet", "not a repository", "missing"])
    def test_failure_gives_none_silently(self, tmp_path, git_env, capsys, kind):
        path = tmp_path / "repo"
        if kind != "missing":
            path.mkdir()
        if kind == "no commit yet":
            git(path, "init", "-q")
        assert shipwarden.get_local_head(str(path)) is None
        assert capsys.readouterr().out == ""


class TestRemoteHead:
    def test_fetch_brings_the_new_remote_commit(self, repos, capsys):
        assert shipwarden.get_remote_head(str(repos.work), "main") == repos.first
        new = repos.push({"app/main.py": "print('v2')\n"})
        assert shipwarden.get_remote_head(str(repos.work), "main") == new
        # The remote-tracking branch moved; the working copy did not.
        assert repos.head(rev="origin/main") == new
        assert repos.head() == repos.first
        assert capsys.readouterr().out == ""

    def test_good_fetch_but_no_tracking_branch_gives_none_silently(self, repos, capsys):
        # Fetching a tag succeeds, yet leaves no origin/<name> to read.
        git(repos.dev, "tag", "v1")
        git(repos.dev, "push", "-q", "origin", "v1")
        assert shipwarden.get_remote_head(str(repos.work), "v1") is None
        assert capsys.readouterr().out == ""

    def test_unreachable_remote_logs_both_failures(self, repos, tmp_path, capsys):
        work = str(repos.work)
        git(work, "remote", "set-url", "origin", str(tmp_path / "gone.git"))
        expected_fetch = shipwarden.run_git(["fetch", "origin", "main", "--tags"], work)[2]
        expected_list = shipwarden.run_git(["ls-remote", "origin", "main"], work)[2]
        capsys.readouterr()

        assert shipwarden.get_remote_head(work, "main") is None
        assert log_messages(capsys.readouterr().out) == [
            "git fetch failed: " + expected_fetch.strip(),
            "git ls-remote also failed: " + expected_list.strip(),
        ]
        assert "gone.git" in expected_fetch  # git's own message, kept as it is

    @pytest.mark.parametrize(
        "listing, expected",
        [
            ("aaa\trefs/heads/main\n", "aaa"),
            ("aaa\trefs/tags/main\nbbb\trefs/heads/main\n", "aaa"),
            ("ccc\trefs/heads/domain\nbbb\trefs/heads/main\n", "ccc"),
            ("ddd\trefs/heads/main\textra\neee refs/heads/main\nfff\trefs/heads/main\n", "fff"),
            ("  abc \t refs/heads/main\n", "abc"),
            ("aaa\trefs/heads/develop\naaa\trefs/heads/MAIN\n", None),
            ("", None),
        ],
        ids=["one", "tag-first", "suffix-domain", "skip-malformed", "id-stripped", "no-match",
             "empty"],
    )
    def test_failed_fetch_falls_back_to_first_matching_listing_line(
        self, repos, fake_git, capsys, listing, expected
    ):
        install_listing(fake_git, listing)
        assert shipwarden.get_remote_head(str(repos.work), "main") == expected
        assert log_messages(capsys.readouterr().out) == [
            "git fetch failed: fatal: could not read from remote repository"
        ]
        # The fallback leaves the remote-tracking branch as it was.
        assert repos.head(rev="origin/main") == repos.first

    def test_fetch_time_out_is_passed_by_keyword(self, monkeypatch, capsys):
        calls = []
        answers = iter([[0, "", ""], (0, " 0123abc\n", "")])

        def recording_run_git(args, cwd, **kwargs):
            calls.append((args, cwd, kwargs))
            return next(answers)

        monkeypatch.setattr(shipwarden, "run_git", recording_run_git)
        assert shipwarden.get_remote_head("/srv/app", "release") == "0123abc"
        assert calls == [
            (["fetch", "origin", "release", "--tags"], "/srv/app", {"timeout": 120}),
            (["rev-parse", "origin/release"], "/srv/app", {}),
        ]
        assert capsys.readouterr().out == ""

    def test_time_out_message_is_logged(self, monkeypatch, capsys):
        answers = iter([
            (-1, "", "git fetch origin main --tags timed out after 120s"),
            (128, "", "fatal: unable to connect\n"),
        ])
        monkeypatch.setattr(shipwarden, "run_git", lambda *a, **k: next(answers))
        assert shipwarden.get_remote_head("/srv/app", "main") is None
        assert log_messages(capsys.readouterr().out) == [
            "git fetch failed: git fetch origin main --tags timed out after 120s",
            "git ls-remote also failed: fatal: unable to connect",
        ]


    @pytest.mark.parametrize("case", ["self-heal off", "refreshed", "refresh fails"])
    def test_tag_moved_on_the_remote(self, repos, monkeypatch, capsys, case):
        """Self-heal fetches the rejected tags again, forced, and answers as after a good
        fetch; without it, or when that fetch fails too, the listing answers as before."""
        git(repos.dev, "tag", "v1")
        git(repos.dev, "push", "-q", "origin", "v1")
        work = str(repos.work)
        git(work, "fetch", "-q", "origin", "main", "--tags")
        new = repos.push({"README.md": "v2\n"})
        git(repos.dev, "tag", "-f", "v1")
        git(repos.dev, "push", "-qf", "origin", "v1")
        calls, real = [], shipwarden.run_git

        def run_git(args, cwd, timeout=60):
            calls.append(args)
            if case == "refresh fails" and "+refs/tags/v1:refs/tags/v1" in args:
                return (128, "", "fatal: disk full\n")
            return real(args, cwd, timeout)

        monkeypatch.setattr(shipwarden, "run_git", run_git)
        heal = {} if case == "self-heal off" else {"QUOLVAT_AUTO_DEPLOY_SELF_HEAL": "1"}
        with module_settings(monkeypatch, work, heal):
            capsys.readouterr()
            assert shipwarden.get_remote_head(work, "main") == new
            lines = log_messages(capsys.readouterr().out)
        refresh = ["fetch", "origin", "main", "--tags", "+refs/tags/v1:refs/tags/v1"]
        if case == "refreshed":
            assert lines == ["Self-heal: refreshed tags that moved on the remote: ['v1']"]
            assert calls[1:] == [refresh, ["rev-parse", "origin/main"]]
            assert repos.head(rev="v1^{commit}") == new
            return
        if case == "refresh fails":
            assert lines.pop(0) == ("Self-heal: refreshing tags that moved on the remote "
                                    "failed: fatal: disk full")
        [failed] = lines
        assert failed.startswith("git fetch failed: ") and "(would clobber existing tag)" in failed
        assert calls[1:] == ([refresh] if heal else []) + [["ls-remote", "origin", "main"]]
        assert repos.head(rev="v1^{commit}") == repos.first

    def test_self_heal_refreshes_nothing_after_other_failures(self, repos, tmp_path, monkeypatch,
                                                               capsys):
        work = str(repos.work)
        git(work, "remote", "set-url", "origin", str(tmp_path / "gone.git"))
        calls, real = [], shipwarden.run_git
        monkeypatch.setattr(shipwarden, "run_git",
                            lambda args, cwd, **kw: calls.append(args) or real(args, cwd, **kw))
        with module_settings(monkeypatch, work, {"QUOLVAT_AUTO_DEPLOY_SELF_HEAL": "1"}):
            capsys.readouterr()
            assert shipwarden.get_remote_head(work, "main") is None
        assert [m.split(":")[0] for m in log_messages(capsys.readouterr().out)] == [
            "git fetch failed", "git ls-remote also failed"]
        assert [a[0] for a in calls] == ["fetch", "ls-remote"]


class TestChangedFiles:
    def test_lists_changed_paths_in_gits_order(self, repos):
        old = repos.first
        new = repos.push(
            {"app/util.py": "x = 1\n", "docs/guide.md": "guide\n", " spaced.py ": "y\n",
             "   ": "only blanks\n"},
            delete=["README.md"],
        )
        expected = [
            line.strip()
            for line in git(repos.dev, "diff", "--name-only", old, new).splitlines()
            if line.strip()
        ]
        assert shipwarden.get_remote_head(str(repos.work), "main") == new  # fetches `new`
        files = shipwarden.get_changed_files(str(repos.work), old, new)
        assert files == expected
        assert set(files) == {"app/util.py", "docs/guide.md", "spaced.py", "README.md"}

    def test_equal_or_unknown_commits_give_an_empty_list(self, repos, capsys):
        work = str(repos.work)
        assert shipwarden.get_changed_files(work, repos.first, repos.first) == []
        assert shipwarden.get_changed_files(work, repos.first, "f" * 40) == []
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("side", ["from_sha", "to_sha"])
    def test_an_id_that_looks_like_an_option_is_only_ever_a_revision(self, repos, tmp_path,
                                                                      monkeypatch, side):
        # A hostile listing names "--output=<file>" as the remote head: git must not write it.
        target = tmp_path / "written-by-git"
        hostile = f"--output={target}"
        calls, real = [], shipwarden.run_git
        monkeypatch.setattr(shipwarden, "run_git",
                            lambda args, cwd, **kw: calls.append(args) or real(args, cwd, **kw))
        ids = {"from_sha": repos.first, "to_sha": repos.first, side: hostile}
        assert shipwarden.get_changed_files(str(repos.work), **ids) == []
        assert not target.exists()
        assert calls == [["diff", "--name-only", "--end-of-options", ids["from_sha"],
                          ids["to_sha"]]]

    def test_each_call_returns_a_new_list(self, repos):
        a = shipwarden.get_changed_files(str(repos.work), "f" * 40, repos.first)
        b = shipwarden.get_changed_files(str(repos.work), "f" * 40, repos.first)
        assert a == b == [] and a is not b


class Text(str):
    pass


@pytest.mark.parametrize(
    "param, call",
    [
        ("repo", lambda bad: shipwarden.get_local_head(bad)),
        ("repo", lambda bad: shipwarden.get_remote_head(bad, "main")),
        ("branch", lambda bad: shipwarden.get_remote_head("/srv/app", branch=bad)),
        ("repo", lambda bad: shipwarden.get_changed_files(bad, "a", "b")),
        ("from_sha", lambda bad: shipwarden.get_changed_files("/srv/app", bad, "b")),
        ("to_sha", lambda bad: shipwarden.get_changed_files("/srv/app", "a", to_sha=bad)),
    ],
    ids=["local-repo", "remote-repo", "remote-branch", "changed-repo", "changed-from",
         "changed-to"],
)
@pytest.mark.parametrize("bad", [None, Text("main"), b"main"], ids=["None", "subclass", "bytes"])
def test_arguments_must_be_exact_str_before_git_runs(monkeypatch, param, call, bad):
    monkeypatch.setattr(shipwarden, "run_git", lambda *a, **k: pytest.fail("git was run"))
    with pytest.raises(TypeError) as caught:
        call(bad)
    assert caught.value.args[0] == (
        f"Argument '{param}' has incorrect type (expected str, got {type(bad).__name__})"
    )
