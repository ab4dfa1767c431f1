"""The `shipwarden-status` command (run by the `shipwarden-status` script): shows the deploy
watcher's status file, judges its health and optionally has it check at once.

Exit statuses: 0 healthy, 1 unhealthy (or the document cannot be read, or a check could not be
had), 2 a usage error. The reading of the file, the schema and the health rules are the
module's (its private `_status_*` functions), so this command and the watcher that writes the
file always agree; what is here is the command line, printing and the check-now signal."""

import argparse
import json
import os
import re
import select
import signal
import sys
import time

import shipwarden

PROG = "shipwarden-status"
USAGE = (
    "usage: shipwarden-status [--file PATH] [--json] [--max-intervals N]\n"
    "                         [--max-failures N | --liveness]\n"
    "                         [--check-now [--no-wait] [--timeout SECONDS]]\n")
HELP = """
Shows what the deploy watcher is doing, from its status file (QUOLVAT_AUTO_DEPLOY_STATUS_FILE,
or --file). Exits 0 when the watcher is healthy, 1 when it is not.

  --file PATH         the status file to read
  --json              print the status and the verdict as JSON
  --max-intervals N   unhealthy when the last successful check is older than N intervals
                      (each interval widened by the jitter; default 3)
  --max-failures N    unhealthy after N failed checks in a row (default 2)
  --liveness          judge only whether the watcher keeps checking: unhealthy when its
                      last check, successful or not, is older than N intervals
  --check-now         have the running watcher check at once, then show the outcome
  --no-wait           with --check-now: return once the watcher has been asked
  --timeout SECONDS   with --check-now: how long to wait for the check (default 60)
"""
MISSING = "no status file: set QUOLVAT_AUTO_DEPLOY_STATUS_FILE for the watcher, or pass --file"
# Linux's pids stop at 2^22; 1 is an init, which the watcher never is.
PID_RANGE = range(2, 4194304 + 1)

# argparse's own messages, said as this command has always said them.
_MESSAGES = [
    (re.compile(r"unrecognized arguments: (\S+).*"), "unknown argument '{0}'"),
    (re.compile(r"argument (\S+): expected one argument"), "option {0} needs a value"),
    (re.compile(r"argument (\S+): ignored explicit argument '(.*)'"), "unknown argument '{0}={1}'"),
    (re.compile(r"argument \S+: (--.*)"), "{0}"),
]


class _Parser(argparse.ArgumentParser):
    def format_help(self):
        return USAGE + HELP

    def format_usage(self):
        return USAGE

    def error(self, message):
        for pattern, said in _MESSAGES:
            if m := pattern.fullmatch(message):
                message = said.format(*m.groups())
                break
        sys.stderr.write(f"{USAGE}{PROG}: {message}\n")
        sys.exit(2)


def _positive(option):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            value = float("nan")
        if not (0 < value < float("inf")):
            raise argparse.ArgumentTypeError(f"{option} needs a positive number, not '{text}'")
        return value
    return parse


def _at_least_one(text):
    try:
        value = int(text, 10)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(
            f"--max-failures needs a whole number of at least 1, not '{text}'")
    return value


def parse_args(argv):
    p = _Parser(prog=PROG, allow_abbrev=False)
    p.add_argument("--file")
    p.add_argument("--json", action="store_true")
    p.add_argument("--max-intervals", type=_positive("--max-intervals"), default=3.0)
    p.add_argument("--max-failures", type=_at_least_one)
    p.add_argument("--liveness", action="store_true")
    p.add_argument("--check-now", action="store_true")
    p.add_argument("--no-wait", dest="wait", action="store_false")
    p.add_argument("--timeout", type=_positive("--timeout"), default=60.0)
    args = p.parse_args(argv)
    if args.liveness and args.max_failures is not None:
        p.error("--liveness does not count failures: leave out --max-failures")
    if not args.wait and not args.check_now:
        p.error("--no-wait goes with --check-now")
    if args.max_failures is None:
        args.max_failures = 2
    return args


def _write(stream, text):
    # Paths keep their bytes as the file system has them, also where they are not UTF-8.
    try:
        stream.write(text)
    except UnicodeEncodeError:
        stream.flush()
        stream.buffer.write(text.encode(stream.encoding or "utf-8", "surrogateescape"))
    stream.flush()


def out(text):
    _write(sys.stdout, text)


def complain(text):
    _write(sys.stderr, f"{PROG}: {text}\n")


def verdict(args, doc):
    """(problems, limit in seconds) by the module's health rules."""
    return shipwarden._status_verdict(doc, args.liveness, args.max_intervals, args.max_failures)


def report(args, path, doc, problem):
    """Prints the verdict on `doc` (or on the failure to read it); the exit status."""
    problems = verdict(args, doc)[0] if doc is not None else [problem]
    if args.json:
        out(json.dumps({"healthy": not problems, "problems": problems, "file": path,
                        "status": doc}, indent=2, ensure_ascii=False) + "\n")
    elif doc is not None:
        out(shipwarden._status_describe(doc, problems))
    else:
        out(f"shipwarden watcher: UNHEALTHY\n  ! {problem}\n")
    return 0 if not problems else 1


class Refused(Exception):
    """No check requested, for the reason given."""


def open_watcher(args, doc, owner):
    """A pidfd of the process that wrote `doc`, which must be the watcher: alive, started when
    the document says its writer started, running as the owner of the file that was read, and
    the document fresh. A stale file or a reused pid must never send the signal elsewhere:
    SIGUSR1 ends a process that does not handle it."""
    pid = doc["pid"]
    if pid not in PID_RANGE:
        raise Refused("the status file names no watcher process")
    # Its signal handler went with its loop: SIGUSR1 would now end whatever process is left.
    if doc["state"] == "stopped":
        raise Refused(f"the watcher (pid {pid}) has stopped")
    if not doc["check_now"]:
        raise Refused(f"the watcher (pid {pid}) does not answer check-now")
    # On the boot clock, as the health verdict's ages: a stepped wall clock makes no fresh
    # file stale and no stale one fresh.
    age = shipwarden._status_age(doc, "updated")
    if age > verdict(args, doc)[1]:
        raise Refused(f"the status file is stale (written {shipwarden._status_duration(age)} ago)")
    if doc["pid_start"] is None:
        raise Refused("the status file does not give the watcher's start time")
    # A pid names a process only within its PID namespace: from another one (a status file on
    # a volume that two containers share) the same pid and start time may be anyone's.
    if doc.get("pid_ns") is None:
        raise Refused("the status file does not give the watcher's PID namespace")
    try:
        here = os.readlink("/proc/self/ns/pid")
    except OSError as e:
        raise Refused(f"cannot tell this command's PID namespace: {e.strerror}") from None
    if doc["pid_ns"] != here:
        raise Refused(f"the watcher (pid {pid}) is in another PID namespace ({doc['pid_ns']}, "
                      f"this command runs in {here}): run the command where the watcher runs")
    try:
        pidfd = os.pidfd_open(pid)
    except ProcessLookupError:
        raise Refused(f"no process with pid {pid} here") from None
    except OSError as e:  # a kernel or a seccomp profile without pidfd_open
        raise Refused(f"cannot open a pidfd of pid {pid}: {e.strerror}") from None
    try:
        # Checked after the pidfd is open: a process that has the pid and the writer's start
        # time now had it when the pidfd was opened, so the pidfd is the writer's.
        try:
            proc = os.open(f"/proc/{pid}", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except FileNotFoundError:
            raise Refused(f"no process with pid {pid} here") from None
        try:
            start = shipwarden._status_start_ticks(proc)
            runs_as = os.fstat(proc).st_uid
        finally:
            os.close(proc)
        if start != doc["pid_start"]:
            raise Refused(f"pid {pid} is not the watcher that wrote the status file")
        if runs_as != owner:
            raise Refused(f"the status file's owner is not the user pid {pid} runs as")
    except BaseException:
        os.close(pidfd)
        raise
    return pidfd


def check_now(args, path):
    doc, problem, owner = shipwarden._status_read(path)
    try:
        if doc is None:
            raise Refused(problem)
        pidfd = open_watcher(args, doc, owner)
    except Refused as refusal:
        complain(f"no check requested: {refusal}")
        return 1
    try:
        return signal_and_wait(args, path, doc["pid"], pidfd)
    finally:
        os.close(pidfd)


def boot_clock():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def signal_and_wait(args, path, pid, pidfd):
    asked = boot_clock()
    try:
        signal.pidfd_send_signal(pidfd, signal.SIGUSR1)
    except OSError as e:
        complain(f"no check requested: {e.strerror}")
        return 1
    if not args.json:
        out(f"Check requested of the watcher (pid {pid})\n")
    if not args.wait:
        return 0
    # The check has happened once the watcher records one that began after the request and
    # has left it (a restart ends the watcher right after recording it). Between two looks
    # the pidfd is waited on: it turns readable when the watcher ends.
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        ended = bool(select.select([pidfd], [], [], 0.1)[0])
        now, _, _ = shipwarden._status_read(path)
        if now is not None:
            # Began after the request: no older than the time since (both on the boot clock;
            # the document's times are rounded to the millisecond).
            since_check = shipwarden._status_age(now, "last_check")
            if (since_check is not None and since_check <= boot_clock() - asked + 0.001
                    and now["state"] not in ("checking", "updating")):
                return report(args, path, now, None)
        if ended:
            complain(f"the watcher (pid {pid}) ended before it checked")
            return 1
    complain(f"the watcher did not check within {shipwarden._status_duration(args.timeout)}")
    return 1


def main(argv):
    args = parse_args(argv)
    path = args.file
    if path is None:
        path = os.environ.get("QUOLVAT_AUTO_DEPLOY_STATUS_FILE") or ""
    if not path:
        if args.check_now:
            complain(f"no check requested: {MISSING}")
            return 1
        return report(args, path, None, MISSING)
    if args.check_now:
        return check_now(args, path)
    doc, problem, _ = shipwarden._status_read(path)
    return report(args, path, doc, problem)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
