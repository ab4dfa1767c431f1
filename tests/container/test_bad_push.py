"""A bad push never bricks the container (the image's defaults: the check before applying and
the crash-loop rollback switched on):

- a commit that compiles but makes the application fail at import is applied, crash-loops,
  and within a few restarts the container runs the last good code again and says why in
  `docker logs`; the bad commit is not applied again, and a fix pushed next is applied and
  runs;
- a commit with a syntax error in a .py file is never applied, and that is logged once;
- a good commit is never rolled back by stops: `docker restart`s within its settle time, of an
  application that takes a moment to shut down, are stops, not early ends."""

import json
import time

STARTED = "app: started version="
SETTLE_S = 4


def short(head):
    return head[:8]


def test_a_crash_loop_is_rolled_back_and_a_fix_gets_through(made, record_property):
    remote = made.remote()
    app = made.container(remote, env={"QUOLVAT_AUTO_DEPLOY_ROLLBACK_SETTLE_S": str(SETTLE_S)})
    app.start()
    app.wait_log(STARTED + "1")
    good = remote.head()
    app.wait_log(f"{short(good)} has run for")

    pushed = time.time()
    bad = remote.push({"app/version.py": 'VERSION = "2"\nimport app.no_such_module\n'},
                      "version 2, missing a module")
    app.wait_log(f"Check passed for {short(bad)}")
    back, _ = app.wait_log(f"Rolling back to the last good head {short(good)}; {short(bad)} is "
                           "held back until the branch moves on", timeout=120)
    started, _ = app.wait_log(STARTED + "1", count=2, timeout=30)
    record_property("push_to_rolled_back_s", round(started - pushed, 2))
    record_property("restarts_to_roll_back", app.restarts)
    assert app.restarts <= 5
    assert app.git("rev-parse", "HEAD").strip() == good
    logs = app.logs()
    assert sum("ModuleNotFoundError: No module named 'app.no_such_module'" in line
               for line in logs) == 3
    assert any(f"Crash loop on {short(bad)}: the application ended early 3 times within 300s"
               in line for line in logs)

    # The bad commit stays out: the watcher holds it back, once said, check after check.
    app.wait_log(f"Holding back {short(bad)}")
    checks = sum("Checking for updates..." in line for line in app.logs())
    app.wait_log("Checking for updates...", count=checks + 3)
    assert sum(f"Holding back {short(bad)}" in line for line in app.logs()) == 1
    assert not any(f"-> {short(bad)}" in line for line in app.logs()[len(logs):])
    assert app.state["Running"] and app.git("rev-parse", "HEAD").strip() == good

    fix = remote.push_version("3")
    app.wait_log(f"The branch moved on from held-back {short(bad)} to {short(fix)}")
    app.wait_log(STARTED + "3")
    assert app.git("rev-parse", "HEAD").strip() == fix


def test_a_syntax_error_is_never_applied_and_logged_once(made):
    remote = made.remote()
    app = made.container(remote).start()
    app.wait_log(STARTED + "1")
    good = remote.head()
    bad = remote.push({"app/version.py": 'VERSION = "2"\nif True\n'}, "version 2, broken")
    app.wait_log(f"Commit {short(bad)} failed its check, holding it back until the branch moves "
                 "on: app/version.py: SyntaxError: expected ':' (line 2)")
    checks = sum("Checking for updates..." in line for line in app.logs())
    app.wait_log("Checking for updates...", count=checks + 3)
    assert sum("failed its check" in line for line in app.logs()) == 1
    assert app.git("rev-parse", "HEAD").strip() == good
    assert app.restarts == 0 and app.state["Running"]


def test_restarts_within_the_settle_time_never_roll_back(made, record_property):
    settle = 30  # long enough for three restarts of the new head, short enough to wait once
    remote = made.remote()
    app = made.container(remote, env={"QUOLVAT_AUTO_DEPLOY_ROLLBACK_SETTLE_S": str(settle)},
                         command=["python3.14", "-m", "app", "graceful"])
    app.start()
    app.wait_log(STARTED + "1")
    old = remote.head()
    app.wait_log(f"{short(old)} has run for", timeout=settle + 30)
    good = remote.push_version("2")
    began, _ = app.wait_log(STARTED + "2")
    took = []
    for n in range(3):
        took.append(app.restart())
        app.wait_log(STARTED + "2", count=n + 2)
    assert app.wait_log(STARTED + "2", count=4)[0] - began < settle  # all within the settle time
    record_property("docker_restart_s", took)
    # Prompt every time: no wait for the watcher's prompt check, no SIGKILL after the grace.
    assert max(took) < 9
    logs = app.logs()
    since = next(i for i, line in enumerate(logs) if STARTED + "2" in line)
    assert sum("app: shutting down" in line for line in logs[since:]) == 3
    for text in ("ended after", "Waiting up to", "Crash loop", "Rolling back"):
        assert not any(text in line for line in logs), text
    assert app.git("rev-parse", "HEAD").strip() == good
    state = json.loads(app.read("/app/.git/shipwarden-rollback.json"))
    ended = [run for run in state["runs"] if run["head"] == good and run["ended"] is not None]
    assert [(run["status"], run["stopped"]) for run in ended] == [(0, True)] * 3
