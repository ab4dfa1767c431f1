"""The update loop as a user sees it, with and without an init process (the restart
policy unless-stopped and no `--init`, as on an orchestrator without an init option):

- a docs push is applied without a restart;
- a code push restarts the container on the new code;
- pushes one after another each land once; a burst of pushes ends on the last one;
- a push made while the container is stopped is picked up after `docker start`;
- an idle `docker stop` is prompt and ends with the application's status (143, TERM)."""

import time

from harness import INTERVAL, with_and_without_init

STARTED = "app: started version="


def versions_started(container):
    return [line.split(STARTED, 1)[1].split()[0] for line in container.logs() if STARTED in line]


def test_update_loop_with_and_without_an_init(made, record_property):
    with_and_without_init(lambda init: update_loop(made, init), record_property)


def update_loop(made, init):
    figures = {}
    remote = made.remote()
    app = made.container(remote, init=init).start()
    app.wait_log(STARTED + "1")
    app.wait_log("No new commits")

    # Documentation only: applied, no restart.
    docs = remote.push({"README.md": "How to run the app.\n"}, "docs")
    app.wait_log("Only non-code files changed (['README.md']), no restart needed")
    assert app.git("rev-parse", "HEAD").strip() == docs
    assert app.restarts == 0

    # Code: the container restarts on the new code.
    pushed = time.time()
    remote.push_version("2")
    started, _ = app.wait_log(STARTED + "2")
    figures["push_to_new_code_s"] = round(started - pushed, 2)  # a figure, not a bound
    assert app.restarts == 1

    # One push after another: each lands once.
    for version in "34567":
        remote.push_version(version)
        app.wait_log(STARTED + version)
    assert app.restarts == 6

    # A burst: the container ends on the last push and stays there.
    for version in "89abc":
        last = remote.push_version(version)
    app.wait_log(STARTED + "c")
    time.sleep(2 * INTERVAL + 1)
    assert versions_started(app)[-1] == "c"
    assert app.git("rev-parse", "HEAD").strip() == last
    state = app.state
    assert state["Running"] and not state["Restarting"]

    before = versions_started(app)
    # Every version ran exactly once, in order; the burst may have shown some of its middle.
    assert before[:7] == list("1234567") and before[-1] == "c"
    assert len(set(before)) == len(before)

    # Stopped while idle: prompt, with the application's status; a push meanwhile is
    # picked up after the start.
    seconds = app.stop()
    figures["idle_stop_s"] = round(seconds, 2)
    assert seconds < 9  # within Docker's grace, no SIGKILL (about 0.1-0.4 s measured)
    assert app.state["ExitCode"] == 128 + 15
    remote.push_version("d")
    app.start()
    app.wait_log(STARTED + "d")
    assert versions_started(app)[len(before):] == ["c", "d"]
    return figures
