"""Stops, with and without an init:

- `docker stop` while the watcher applies a large commit (30,000 files): the stop stays
  within Docker's grace and ends with the application's status; no lock file is left; after
  `docker start` the working copy is wholly one commit, and the new code runs;
- an application that ignores the watcher's restart signal is killed 8 s after it, and the
  new code runs (nobody else would end it: no `docker stop` is under way)."""

from harness import many_files, with_and_without_init

STARTED = "app: started version="
FILES = many_files()


def test_stop_during_a_large_update_with_and_without_an_init(made, record_property):
    with_and_without_init(lambda init: stop_during_update(made, init), record_property)


def stop_during_update(made, init):
    figures = {}
    remote = made.remote()
    old = remote.head()
    app = made.container(remote, init=init).start()
    app.wait_log("No new commits")
    new = remote.commit({**FILES, "app/version.py": 'VERSION = "2"\n'}, "30,000 files")
    with app.follow() as log:
        remote.push()
        log.wait_for("Changed files (30001)")
        seconds = app.stop()
    figures["stop_during_update_s"] = round(seconds, 2)
    assert seconds < 9
    assert app.state["ExitCode"] == 128 + 15
    lines = app.logs()
    stop = [line for line in lines if "watcher stopping" in line]
    assert len(stop) == 1, lines[-20:]
    figures["stopped_in"] = ("reset" if not any("require restart" in x for x in lines)
                             else "after reset")
    assert not app.has_file("/app/.git/index.lock")

    app.start()
    app.wait_log(STARTED, count=2)
    head = app.git("rev-parse", "HEAD").strip()
    assert head in (old, new)
    # Wholly that commit: nothing modified, missing or left over.
    assert app.git("status", "--porcelain", "--untracked-files=all") == ""
    if head == new:
        assert app.sh("find /app/data -name '*.py' | wc -l").stdout.strip() == "30000"
    app.wait_log(STARTED + "2")
    assert not [line for line in app.logs() if "index.lock" in line]
    return figures


def test_an_application_that_ignores_the_restart_signal_is_killed(made, record_property):
    with_and_without_init(lambda init: stubborn_restart(made, init), record_property)


def stubborn_restart(made, init):
    remote = made.remote()
    app = made.container(remote, init=init, command=["python3.14", "-m", "app", "stubborn"])
    app.start()
    app.wait_log(STARTED + "1")
    app.wait_log("No new commits")
    remote.push_version("2")
    # The watcher sends its restart signal a second after this line.
    announced, _ = app.wait_log("Container will restart in")
    killed, _ = app.wait_log("The application still runs 8s after the restart signal: killing "
                             "it", timeout=60)
    started, _ = app.wait_log(STARTED + "2")
    assert killed - announced >= 8
    assert app.restarts == 1 and app.state["Running"]
    return {"restart_signal_to_kill_s": round(killed - announced - 1, 2),
            "restart_signal_to_new_code_s": round(started - announced - 1, 2)}
