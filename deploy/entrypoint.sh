#!/bin/sh
# Container start-up command: runs the deploy watcher and the host application side by side
# and stays the parent of both.
#
#   entrypoint.sh COMMAND [ARG...]      e.g. entrypoint.sh python3.14 -m app
#
# It works as process 1 of the container and under an init process alike:
# - TERM, INT and HUP are forwarded to the application and the watcher. (Process 1 gets no
#   default action for a signal it has no handler for, so an application that were process 1
#   would ignore `docker stop` and the watcher's restart signal alike.)
# - The watcher's restart signal goes to its process group, which is this script's: this
#   script, the watcher and the application all receive it, and the container ends.
# - Every child is reaped, also the orphans that process 1 inherits.
# - It exits with the application's status (128 + the signal's number when the application
#   was ended by a signal). When the application ends on its own, the watcher is stopped
#   (TERM, and KILL after WATCH_STOP_S seconds) and waited for, so that an update under way
#   finishes. When the watcher ends on its own (switched off, no working copy), the
#   application keeps running.
#
# SHIPWARDEN_WATCH names the watcher command (default shipwarden-watch); the watcher reads
# the QUOLVAT_AUTO_DEPLOY_* variables and returns at once when switched off.
if [ "$#" -eq 0 ]; then
    echo "usage: entrypoint.sh COMMAND [ARG...]" >&2
    exit 2
fi

WATCH_STOP_S=10

# A shell without job control starts background commands with INT and QUIT ignored, and
# those cannot be trapped back; env(1) puts them back to their defaults where it can, so a
# forwarded INT reaches the application as an interrupt. (A plain word list rather than a
# function: a function in the background is a subshell, and $! would name it instead of the
# command.)
defaults=
if env --default-signal=INT true 2>/dev/null; then
    defaults="env --default-signal=INT,QUIT"
fi

app_pid=
watch_pid=
caught=

forward() {
    caught=$1
    for pid in $app_pid $watch_pid $hook_pid; do
        kill -s "$1" "$pid" 2>/dev/null
    done
}
trap 'forward TERM' TERM
trap 'forward INT' INT
trap 'forward HUP' HUP

# The crash-loop rollback (QUOLVAT_AUTO_DEPLOY_ROLLBACK=1; SHIPWARDEN_ROLLBACK names its
# command, default shipwarden-rollback). Before the start it records the start and may roll
# the working copy back; it runs before the watcher starts, so that the watcher sees what
# it decided. A failed hook never stops the application from starting.
hook_pid=
before_app() {
    [ "${QUOLVAT_AUTO_DEPLOY_ROLLBACK-}" = 1 ] || return 0
    "${SHIPWARDEN_ROLLBACK:-shipwarden-rollback}" before-start || :
}

# After the application has ended, with its status as $1: records how long it ran and, after
# an early end, may wait for the watcher's prompt check. In the background, so that a stop
# signal reaches it (see forward) rather than waiting for it.
after_app() {
    [ "${QUOLVAT_AUTO_DEPLOY_ROLLBACK-}" = 1 ] || return 0
    if [ -n "$caught" ]; then
        "${SHIPWARDEN_ROLLBACK:-shipwarden-rollback}" after-exit "$1" stopped &
    else
        "${SHIPWARDEN_ROLLBACK:-shipwarden-rollback}" after-exit "$1" &
    fi
    hook_pid=$!
    wait_for "$hook_pid"
    hook_pid=
}

# wait_for PID: waits until PID has ended and sets `status` to its exit status. A trapped
# signal cuts `wait` short (status > 128), so it is repeated while the process runs; each
# `wait` also reaps whatever other children end meanwhile.
wait_for() {
    while :; do
        caught=
        wait "$1"
        status=$?
        [ -z "$caught" ] && return
        if ! kill -0 "$1" 2>/dev/null; then
            # It ended while the signal was handled: ask once more for its own status.
            wait "$1"
            again=$?
            [ "$again" -ne 127 ] && status=$again
            return
        fi
    done
}

before_app

# shellcheck disable=SC2086
$defaults "${SHIPWARDEN_WATCH:-shipwarden-watch}" &
watch_pid=$!

# Background commands read /dev/null; the application keeps the container's standard input.
exec 3<&0
# shellcheck disable=SC2086
$defaults "$@" <&3 3<&- &
app_pid=$!
exec 3<&-
# A signal that came before the application's pid was known is passed on now.
[ -n "$caught" ] && forward "$caught"

wait_for "$app_pid"
app_status=$status
app_pid=

after_app "$app_status"

# The watcher may be applying an update: let it finish, within bounds.
if kill -0 "$watch_pid" 2>/dev/null; then
    kill -s TERM "$watch_pid" 2>/dev/null
    # The guard takes its sleep along when it is told to go.
    (
        trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
        sleep "$WATCH_STOP_S" &
        sleeper=$!
        wait "$sleeper" && kill -s KILL "$watch_pid" 2>/dev/null
    ) &
    guard=$!
    wait_for "$watch_pid"
    kill "$guard" 2>/dev/null
fi
exit "$app_status"
