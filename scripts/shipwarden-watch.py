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

SIGUSR1 and SIGUSR2 do not end it: an application that uses them may send them to its whole
process group, which is the watcher's too. (Check-now, where it is on, answers SIGUSR1.)

Under deploy/entrypoint.sh (SHIPWARDEN_ANNOUNCE_FD names a pipe that the supervisor gave this
watcher alone) it also tells the supervisor, over that pipe, that the SIGTERM to come is the
watcher's restart signal: the supervisor then kills an application that outlives it."""

import os
import signal
import stat
import sys

import shipwarden


def _unused_signal(signum, frame):
    pass


def _keep_unused_signals():
    # A handler that does nothing, rather than the signal ignored: git and the verify command
    # start with the default action again.
    for signum in (signal.SIGUSR1, signal.SIGUSR2):
        signal.signal(signum, _unused_signal)


def _announce_restarts():
    value = os.environ.pop("SHIPWARDEN_ANNOUNCE_FD", "")
    if not value.isdigit():
        return
    fd = int(value)
    try:
        # Only a pipe: a number inherited from elsewhere may name any file of this process.
        if not stat.S_ISFIFO(os.fstat(fd).st_mode):
            return
        os.set_inheritable(fd, False)
    except OSError:
        return
    trigger_restart = shipwarden.trigger_restart

    def announced(reason):
        try:
            os.write(fd, b"restart\n")
        except OSError:
            pass  # the restart itself goes on as the module does it
        return trigger_restart(reason)

    shipwarden.trigger_restart = announced


if __name__ == "__main__":
    if len(sys.argv) != 1:
        print("usage: shipwarden-watch   (configured by QUOLVAT_AUTO_DEPLOY_* variables)",
              file=sys.stderr)
        sys.exit(2)
    _keep_unused_signals()
    _announce_restarts()
    sys.exit(shipwarden._watch())
