#!/bin/sh
# Container start-up command: the deploy watcher in the background, then the host
# application in this shell's place.
#
#   entrypoint.sh COMMAND [ARG...]      e.g. entrypoint.sh python3.14 -m app
#
# A non-interactive shell runs background jobs in its own process group, and `exec` keeps
# the process (and so the group), so the application and the watcher share one group: the
# watcher's SIGTERM to its group after an update ends the application too. Run this under an
# init process (compose `init: true`, `docker run --init`): process 1 itself ignores SIGTERM.
#
# SHIPWARDEN_WATCH names the watcher command (default shipwarden-watch); the watcher reads
# the QUOLVAT_AUTO_DEPLOY_* variables and returns at once when switched off.
if [ "$#" -eq 0 ]; then
    echo "usage: entrypoint.sh COMMAND [ARG...]" >&2
    exit 2
fi
"${SHIPWARDEN_WATCH:-shipwarden-watch}" &
exec "$@"
