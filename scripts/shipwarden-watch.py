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
this command only hands the watcher its signals."""

import sys

import shipwarden

if __name__ == "__main__":
    if len(sys.argv) != 1:
        print("usage: shipwarden-watch   (configured by QUOLVAT_AUTO_DEPLOY_* variables)",
              file=sys.stderr)
        sys.exit(2)
    sys.exit(shipwarden._watch())
