"""The deploy watcher as a container's start-up command (run by `shipwarden-watch`), with clean
stops.

`shipwarden.main()` does all the watching; `shipwarden._watch()` runs it with TERM, INT and
HUP handled, so that a stop never leaves a half-applied update and never waits for a check:

- During the wait between checks the watcher stops at once.
- A git step of the cycle under way finishes first (a `reset --hard` also gets the `clean`
  that completes it); no other step starts. A step still running 6 s after the signal is
  ended with SIGTERM, which lets git remove its own lock files.
- The check before applying (its git steps and the verify command) is ended at once, with
  everything the command started, also what left its process group or session.
- One log line, through the module's `log`, says that the watcher stops.

Every process the watcher starts goes through its one runner, which makes these decisions;
this command only hands the watcher its signals.

Under deploy/entrypoint.sh (SHIPWARDEN_SUPERVISOR_PID names this process's parent) it also
tells the supervisor, with SIGUSR2, that the SIGTERM to come is the watcher's restart signal:
the supervisor then kills an application that outlives it."""

import os
import signal
import sys

import shipwarden


def _announce_restarts():
    supervisor = os.environ.get("SHIPWARDEN_SUPERVISOR_PID", "")
    # Only our own parent: a pid inherited from elsewhere may name any process.
    if not supervisor.isdigit() or int(supervisor) != os.getppid():
        return
    trigger_restart = shipwarden.trigger_restart

    def announced(reason):
        try:
            os.kill(int(supervisor), signal.SIGUSR2)
        except OSError:
            pass  # the restart itself goes on as the module does it
        return trigger_restart(reason)

    shipwarden.trigger_restart = announced


if __name__ == "__main__":
    if len(sys.argv) != 1:
        print("usage: shipwarden-watch   (configured by QUOLVAT_AUTO_DEPLOY_* variables)",
              file=sys.stderr)
        sys.exit(2)
    _announce_restarts()
    sys.exit(shipwarden._watch())
