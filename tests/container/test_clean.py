"""The watcher's `git clean` after an update keeps the modules the image installed into /app
when the host's .gitignore has the lines of deploy/host.gitignore, and removes them (so the
application no longer starts) when it has not."""

from harness import app_files, in_parallel

STARTED = "app: started version="
MODULES = "ls /app/core/sitenest.*.so /app/core/sitenest.pyi /app/shipwarden.*.so /app/shipwarden.pyi"


def test_clean_keeps_the_installed_modules_only_when_ignored(made):
    in_parallel(lambda ignored: clean_after_update(made, ignored),
                {"host-gitignore": True, "no-gitignore": False})


def clean_after_update(made, ignored):
    files = app_files()
    if not ignored:
        files[".gitignore"] = "__pycache__/\n"
    remote = made.remote(files)
    app = made.container(remote).start()
    app.wait_log(STARTED + "1")
    assert len(app.sh(MODULES).stdout.split()) == 4
    app.sh("echo scratch > /app/scratch.tmp")
    app.wait_log("No new commits")
    remote.push_version("2")
    app.wait_log("Code changes require restart")
    if ignored:
        app.wait_log(STARTED + "2")
        assert len(app.sh(MODULES).stdout.split()) == 4
    else:
        app.wait_log("No module named 'core.sitenest'")
        app.wait_state(lambda state: not state["Running"] or state["Restarting"])
    # Untracked files that are not ignored go in either case.
    assert not app.has_file("/app/scratch.tmp")
