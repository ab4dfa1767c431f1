"""A local bare remote and a working copy cloned from it, for the watcher's measurements.
git runs with no user or system configuration, so the figures do not depend on the host's."""

import os
import subprocess


def git_env(home):
    env = dict(os.environ)
    env.update(HOME=str(home), GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull,
               GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="bench@example.invalid",
               GIT_COMMITTER_NAME="bench", GIT_COMMITTER_EMAIL="bench@example.invalid",
               GIT_TERMINAL_PROMPT="0")
    return env


def make(top):
    """top/remote.git with one commit on main, top/work cloned from it; returns the path of
    the working copy. Applies git_env to this process, so that every git launched later, by
    the module or bare, sees the same environment."""
    os.makedirs(top / "home", exist_ok=True)
    os.environ.update(git_env(top / "home"))

    def git(cwd, *args):
        subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True)

    remote, seed, work = top / "remote.git", top / "seed", top / "work"
    git(top, "init", "-q", "--bare", "-b", "main", str(remote))
    git(top, "init", "-q", "-b", "main", str(seed))
    for i in range(20):
        (seed / f"file{i}.txt").write_text(f"content {i}\n")
    git(seed, "add", ".")
    git(seed, "commit", "-q", "-m", "first")
    git(seed, "push", "-q", str(remote), "main")
    git(top, "clone", "-q", "-b", "main", str(remote), str(work))
    return str(work)
