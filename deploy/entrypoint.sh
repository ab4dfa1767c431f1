#!/bin/sh
# Container start-up command: runs the deploy watcher and the host application side by side
# and stays the parent of both.
#
#   entrypoint.sh COMMAND [ARG...]      e.g. entrypoint.sh python3.14 -m app
#
# It works as process 1 of the container and under an init process alike:
# - TERM, INT and HUP stop it: they are forwarded to the application and the watcher, and
#   the run counts as stopped however and whenever the application then ends. (Process 1
#   gets no default action for a signal it has no handler for, so an application that were
#   process 1 would ignore `docker stop` and the watcher's restart signal alike.)
# - The watcher's restart signal goes to its process group, which is this script's: this
#   script, the watcher and the application all receive it, and the container ends. The
#   watcher announces it first, over a pipe that only the watcher is given (see
#   open_channel); an application still running RESTART_KILL_S seconds after the restart
#   signal is killed, so that old code never runs on over the updated working copy.
# - SIGUSR1 and SIGUSR2 change nothing: an application that uses them may send them to its
#   whole process group, and a stray one from outside must not end the container.
# - A watcher that dies (any status but 0) while one is awaited (the application runs, or the
#   crash-loop hook waits for the watcher's prompt check) is started again after a pause that
#   doubles up to WATCH_PAUSE_MAX_S seconds. One that ends with status 0 meant to (switched
#   off, no working copy): the application keeps running without it.
# - Every child is reaped, also the orphans that process 1 inherits.
# - It exits with the application's status (128 + the signal's number when the application
#   was ended by a signal). When the application ends, the watcher is stopped (TERM, and
#   KILL after WATCH_STOP_S seconds) and waited for, so that an update under way finishes.
#
# Before anything starts, with QUOLVAT_AUTO_DEPLOY_SELF_HEAL=1, an update that the update
# journal says a kill cut short is finished (shipwarden-repair), and with
# QUOLVAT_AUTO_DEPLOY_ROLLBACK=1 the crash-loop rollback records the start
# (shipwarden-rollback); the last of them records who starts the application on which commit. SHIPWARDEN_WATCH,
# SHIPWARDEN_REPAIR and SHIPWARDEN_ROLLBACK name the commands (default shipwarden-watch,
# shipwarden-repair, shipwarden-rollback); the watcher reads the QUOLVAT_AUTO_DEPLOY_*
# variables and returns at once when switched off.
if [ "$#" -eq 0 ]; then
    echo "usage: entrypoint.sh COMMAND [ARG...]" >&2
    exit 2
fi

WATCH_STOP_S=10
RESTART_KILL_S=8
WATCH_PAUSE_MAX_S=60
# A watcher that ran this long before it died starts the pauses afresh.
WATCH_SETTLED_S=300
# How often the supervision loop looks at its children anyway (see supervise).
TICK_S=10

# A shell without job control starts background commands with INT and QUIT ignored, and
# those cannot be trapped back; env(1) puts them back to their defaults where it can, so a
# forwarded INT reaches the application as an interrupt. (A plain word list rather than a
# function: a function in the background is a subshell, and $! would name it instead of the
# command.)
#
# SIGUSR1 and SIGUSR2 are ignored here, so that the helpers this script starts ignore them
# too; the application gets their default action back, and the watcher keeps ignoring them
# until it puts handlers of its own in place. Where env(1) cannot put a signal back, a trap
# that does nothing takes their place (a child then starts with the default action).
defaults=
watch_defaults=
if env --default-signal=INT true 2>/dev/null; then
    defaults="env --default-signal=INT,QUIT,USR1,USR2"
    watch_defaults="env --default-signal=INT,QUIT"
    trap '' USR1 USR2
else
    trap : USR1 USR2
fi

app_pid=
watch_pid=
hook_pid=
pause_pid=    # the pause before a watcher that died is started again
ticker_pid=
kill_guard=
stop=         # the first stop signal; never cleared, so that the run counts as stopped
restart=      # the watcher announced its restart signal
channel=      # the announcements' pipe is open (as fd 9)
pause=1       # seconds of the next pause
watch_since=

# One line in the watcher's log format.
say() {
    printf '[%s] [auto_deploy] %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*"
}

# The watcher's announcements since the last look: its lines up to a mark of this script's
# own, so that the read never waits. (dash's read takes a pipe byte by byte: nothing past the
# mark is consumed.) Only the main flow reads them, never a trap: a trap that ran between two
# reads of the main flow would take the other's mark and leave it a line short.
take_announcements() {
    [ -n "$channel" ] || return 0
    echo . >&9
    while read -r word <&9; do
        case $word in
        .) break ;;
        restart) restart=1 ;;
        esac
    done
}

on_stop() {
    [ -n "$stop" ] || stop=$1
    for pid in $app_pid $watch_pid $hook_pid; do
        kill -s "$1" "$pid" 2>/dev/null
    done
    # No watcher is started again once the container is stopping.
    [ -n "$pause_pid" ] && kill -s KILL "$pause_pid" 2>/dev/null
    [ -n "$restart" ] && restart_deadline
    return 0
}
trap 'on_stop TERM' TERM
trap 'on_stop INT' INT
trap 'on_stop HUP' HUP

# The helpers this script starts in the background (deadline, the ticker, the pause) are told
# to go with KILL: a TERM that lands while a just-started subshell is still setting itself up
# is lost (dash), and the helper then ran its course, holding the container's output open
# and, at its end, signalling a pid that may no longer be this script's child. Their sleeps
# hold nothing open, so that one left behind by a KILL just runs out.
nap() {
    sleep "$1" >/dev/null 2>&1 9>&-
}

# deadline SECONDS PID [LINE], in the background: KILLs PID after SECONDS (logging LINE)
# unless told to go first (KILL).
deadline() {
    nap "$1"
    kill -0 "$2" 2>/dev/null || exit 0
    [ -z "${3-}" ] || say "$3"
    kill -s KILL "$2" 2>/dev/null
}

# After the watcher's restart signal nobody else ends an application that ignores it.
restart_deadline() {
    if [ -z "$kill_guard" ] && [ -n "$app_pid" ]; then
        deadline "$RESTART_KILL_S" "$app_pid" "The application still runs ${RESTART_KILL_S}s after the restart signal: killing it" &
        kill_guard=$!
    fi
}

# ended PID [LAST]: for a PID that has ended, its exit status in `status`. LAST is the last
# answer a `wait` for PID gave: dash forgets an ended child's status once a wait has given it
# and another child is started (bash at once), and a wait then answers 127. bash may answer
# with a pending trap's number instead of the status; a second wait gives it.
ended() {
    status=${2:-127}
    wait "$1"
    answer=$?
    [ "$answer" -eq 127 ] || status=$answer
    if [ "$answer" -gt 128 ]; then
        wait "$1"
        answer=$?
        [ "$answer" -eq 127 ] || status=$answer
    fi
}

# wait_for PID: waits until PID has ended and sets `status` to its exit status. A trapped
# signal cuts `wait` short, so it is repeated while the process runs; each `wait` also reaps
# whatever other children end meanwhile.
wait_for() {
    last=
    while kill -0 "$1" 2>/dev/null; do
        wait "$1"
        last=$?
        [ "$last" -eq 127 ] && break  # not, or no longer, a child of this shell
    done
    ended "$1" "$last"
}

# The watcher's restart announcement comes over a pipe that this script hands to the watcher
# alone, as fd 9 (every other child gets it closed), not by a signal: any process may send a
# signal, and a stray one was once taken for the announcement. A FIFO opened for reading and
# writing and removed at once is such a pipe; dash has no other way to make one. Without it
# (no temporary directory) there is no announcement, and no kill after the restart signal.
open_channel() {
    if dir=$(mktemp -d 2>/dev/null); then
        if mkfifo -m 600 "$dir/announce" 2>/dev/null && command exec 9<>"$dir/announce"; then
            channel=1
        fi
        rm -rf "$dir"
    fi
    [ -n "$channel" ] ||
        say "No pipe for the watcher's restart announcement (no temporary directory): an application that outlives the restart signal is not killed"
}

# Before the start: self-heal's repair of an update a kill cut short (at this moment no git of
# the container runs), then the crash-loop rollback, which records the start and may roll
# the working copy back. Both run before the watcher starts, so that the watcher sees what
# they did. A failed step never stops the application from starting.
before_app() {
    if [ "${QUOLVAT_AUTO_DEPLOY_SELF_HEAL-}" = 1 ]; then
        "${SHIPWARDEN_REPAIR:-shipwarden-repair}" || :
    fi
    if [ "${QUOLVAT_AUTO_DEPLOY_ROLLBACK-}" = 1 ]; then
        "${SHIPWARDEN_ROLLBACK:-shipwarden-rollback}" before-start || :
    fi
}

# After the application has ended, with its status as $1: records how long it ran and
# whether it was stopped and, after an early end, may wait for the watcher's prompt check,
# meanwhile starting a watcher that dies again (the wait is for it). In the background, so
# that a stop signal reaches it (see on_stop) rather than waiting for it.
after_app() {
    [ "${QUOLVAT_AUTO_DEPLOY_ROLLBACK-}" = 1 ] || return 0
    if [ -n "$stop" ]; then
        "${SHIPWARDEN_ROLLBACK:-shipwarden-rollback}" after-exit "$1" stopped 9>&- &
    else
        "${SHIPWARDEN_ROLLBACK:-shipwarden-rollback}" after-exit "$1" 9>&- &
    fi
    hook_pid=$!
    watch_while "$hook_pid"
    hook_pid=
}

start_watcher() {
    # The watcher alone is told where its announcements go.
    if [ -n "$channel" ]; then
        # shellcheck disable=SC2086
        SHIPWARDEN_ANNOUNCE_FD=9 $watch_defaults "${SHIPWARDEN_WATCH:-shipwarden-watch}" &
    else
        # shellcheck disable=SC2086
        $watch_defaults "${SHIPWARDEN_WATCH:-shipwarden-watch}" &
    fi
    watch_pid=$!
    watch_since=$(date +%s)
}

# A look at the watcher, after any wake-up of the supervision loop.
check_watcher() {
    if [ -n "$watch_pid" ] && ! kill -0 "$watch_pid" 2>/dev/null; then
        ended "$watch_pid"
        watch_pid=
        take_announcements
        if [ -n "$stop" ]; then
            :  # it was told to stop
        elif [ -n "$restart" ]; then
            # It announced its restart, and then ended without the signal reaching this
            # script: the restart is done here.
            on_stop TERM
        elif [ "$status" -ne 0 ]; then
            [ "$(($(date +%s) - watch_since))" -lt "$WATCH_SETTLED_S" ] || pause=1
            say "The watcher ended with status $status; starting it again in ${pause}s"
            nap "$pause" &
            pause_pid=$!
            pause=$((pause * 2))
            [ "$pause" -le "$WATCH_PAUSE_MAX_S" ] || pause=$WATCH_PAUSE_MAX_S
        fi
    fi
    if [ -n "$pause_pid" ] && ! kill -0 "$pause_pid" 2>/dev/null; then
        pause_pid=
        [ -n "$stop" ] || start_watcher
    fi
}

# Until PID has ended, with the watcher looked after meanwhile; its status in `status`.
# `wait` returns when PID ends or when a trapped signal arrives: a child's end (CHLD), a stop,
# the ticker's ALRM. A CHLD that arrives between two commands rather than during the wait runs
# its trap before the wait begins and no longer cuts it short; the ticker bounds how long such
# an end goes unseen.
watch_while() {
    last=
    while kill -0 "$1" 2>/dev/null; do
        # A stop that the watcher announced as its restart (on_stop cannot tell: see
        # take_announcements) is bound in time.
        take_announcements
        [ -n "$stop" ] && [ -n "$restart" ] && restart_deadline
        check_watcher
        wait "$1"
        last=$?
    done
    ended "$1" "$last"
}

# The supervision of the application and of the after-exit hook's wait after it.
supervise() {
    trap : CHLD ALRM
    (
        while :; do
            nap "$TICK_S"
            kill -s ALRM "$$" 2>/dev/null || exit 0
        done
    ) &
    ticker_pid=$!
    watch_while "$app_pid"
    app_status=$status
    app_pid=
    # As process 1 the watcher's restart signal, sent to process group 1, reaches every process
    # but this one: its announcement alone says that the run ended by a restart, a stop.
    take_announcements
    [ -n "$restart" ] && [ -z "$stop" ] && stop=TERM
    [ -n "$kill_guard" ] && kill -s KILL "$kill_guard" 2>/dev/null
    kill_guard=
    after_app "$app_status"
    trap - CHLD
    for pid in $ticker_pid $pause_pid; do
        kill -s KILL "$pid" 2>/dev/null
    done
    pause_pid=
    trap - ALRM
}

before_app
open_channel
start_watcher

# Background commands read /dev/null; the application keeps the container's standard input.
exec 3<&0
# shellcheck disable=SC2086
$defaults "$@" <&3 3<&- 9>&- &
app_pid=$!
exec 3<&-
# A signal that came before the application's pid was known is passed on now.
[ -n "$stop" ] && on_stop "$stop"

supervise

# The watcher may be applying an update: let it finish, within bounds.
if [ -n "$watch_pid" ] && kill -0 "$watch_pid" 2>/dev/null; then
    kill -s TERM "$watch_pid" 2>/dev/null
    deadline "$WATCH_STOP_S" "$watch_pid" &
    guard=$!
    wait_for "$watch_pid"
    kill -s KILL "$guard" 2>/dev/null
fi
exit "$app_status"
