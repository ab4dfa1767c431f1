"""`docker restart`s with no push, in the image as shipped (self-heal and rollback on): an
application that adds to run-time files in its working copy and rewrites a tracked settings
file finds everything as it left it at each start. The start-up repair acts on the update
journal alone: no update was cut short, so it only says that the working copy differs."""

from harness import app_files

STARTED = "app: started version=1"


def test_restarts_keep_what_the_application_wrote(made):
    remote = made.remote({**app_files(), "settings.json": "{}\n"})
    app = made.container(remote, command=["python3.14", "-m", "app", "writes"]).start()
    app.wait_log("app: wrote run-time files")
    app.wait_log("No new commits")
    head = app.git("rev-parse", "HEAD").strip()
    for starts in (2, 3):
        app.restart()
        app.wait_log("app: wrote run-time files", count=starts)
        app.wait_log("No new commits", count=starts)
    lines = app.logs()
    assert sum(STARTED in line for line in lines) == 3, lines
    # Each start after the first found the edit and left it, saying so once.
    repair = [line.partition("Start-up repair: ")[2] for line in lines if "Start-up repair: " in line]
    assert repair == [f"no update was cut short; 1 tracked file(s) differ from HEAD {head[:8]}, "
                      "left as they are"] * 2, repair
    assert app.read("/app/data.sqlite") == "row\n" * 3  # never removed in between
    assert app.read("/app/uploads/photo.png") == "PNG" * 3
    assert app.read("/app/settings.json") == '{"theme": "dark"}\n'
    assert app.git("rev-parse", "HEAD").strip() == head
    assert app.git("status", "--porcelain").splitlines() == [
        " M settings.json", "?? data.sqlite", "?? uploads/"]
