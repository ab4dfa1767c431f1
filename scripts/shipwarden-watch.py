"""The deploy watcher as a container's start-up command (run by `shipwarden-watch`), with clean
stops.

`shipwarden.main()` does all the watching. This command adds one thing around it: TERM, INT
and HUP stop the watcher without leaving a half-applied update.

- During the wait between checks the watcher stops at once.
- A git step under way finishes first (a `reset --hard` also gets the `clean` that completes
  it); no other git step starts. A step that is still running GIT_GRACE_S seconds after the
  signal is ended with SIGTERM, which lets git remove its own lock files.
- One log line, through the module's `log`, says that the watcher stops.

Under deploy/entrypoint.sh (SHIPWARDEN_SUPERVISOR_PID names this process's parent) it also
tells the supervisor, with SIGUSR2, that the SIGTERM to come is the watcher's restart signal:
the supervisor then kills an application that outlives it.

The signal handler never raises: `subprocess.run` kills its child when an exception
interrupts it. It only records the signal; the stop itself happens in the event loop (when
idle) or in the git runner's wrapper (when the step under way has returned)."""

import asyncio
import os
import signal
import sys
import threading

import shipwarden

# Docker gives a container 10 s between its SIGTERM and SIGKILL; the supervisor and the
# interpreter's exit need some of that.
GIT_GRACE_S = 6.0

STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


class _Stop(BaseException):
    """Ends the watch loop from the git runner; outside the Exception family, so that the
    loop's own error handler lets it pass."""


class _Stopper:
    def __init__(self, run_git):
        self.run_git = run_git
        self.signal = None  # name of the first stop signal
        self.busy = None  # the git step under way, as its first argument
        self.reset_done = False
        self.ended = None  # the git step that had to be ended, if any
        self.announced = False
        self.timer = None

    def on_signal(self, signum, frame):
        if self.signal is None:
            self.signal = signal.Signals(signum).name
        if self.busy is not None:
            if self.timer is None:
                self.timer = threading.Timer(GIT_GRACE_S, self.end_git)
                self.timer.daemon = True
                self.timer.start()
            return
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            return  # before or after the loop: the next git step stops the watcher
        loop.call_soon_threadsafe(self.stop_idle)

    def announce(self):
        if self.announced:
            return
        self.announced = True
        how = f" (git {self.ended} ended after {GIT_GRACE_S:g}s)" if self.ended else ""
        shipwarden.log(f"Received {self.signal}, watcher stopping{how}")

    def stop_idle(self):
        # The loop is waiting (or between steps, in which case the next git step stops it
        # first): cancelling its task ends it at its wait.
        self.announce()
        for task in asyncio.all_tasks():
            task.cancel()

    def end_git(self):
        # Runs on the timer's thread while the main thread waits for git. The helpers git
        # started (a transport, a shell) go too: they hold git's output open.
        step = self.busy
        if step is None:
            return
        for pid in _descendants():
            try:
                # A git that leads a process group of its own takes its whole group along.
                if os.getpgid(pid) == pid:
                    os.killpg(pid, signal.SIGTERM)
                else:
                    os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        self.ended = step

    def __call__(self, args, *rest, **keywords):
        """Stands in for the module's `run_git`: runs git through the original, unless a
        stop is due."""
        step = args[0] if isinstance(args, list) and args else "git"
        # After a good reset the watcher reads where it left HEAD, then cleans: both complete
        # the update.
        completing = self.reset_done and step in ("rev-parse", "clean")
        if self.signal is not None and not completing:
            self.stop()
        self.busy = step
        try:
            result = self.run_git(args, *rest, **keywords)
        finally:
            self.busy = None
        self.reset_done = (step == "reset" and result[0] == 0) or (completing and step == "rev-parse")
        if self.signal is not None:
            if not self.reset_done:
                self.stop()
            if step == "rev-parse":
                # A reset that fell short of the new head gets no clean: the watcher goes back
                # to its wait, where this stops it.
                asyncio.get_running_loop().call_soon(self.stop_idle)
        return result

    def stop(self):
        self.announce()
        raise _Stop


def _descendants():
    """Every process below ours (git and what it started; the watcher starts nothing else)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold blanks and parentheses; the fields after it do not.
        parents[int(entry)] = int(stat.rpartition(")")[2].split()[1])
    found, frontier = [], [os.getpid()]
    while frontier:
        below = [pid for pid, parent in parents.items() if parent in frontier]
        found += below
        frontier = below
    return found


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


def run():
    _announce_restarts()
    stopper = _Stopper(shipwarden.run_git)
    shipwarden.run_git = stopper
    for signum in STOP_SIGNALS:
        signal.signal(signum, stopper.on_signal)
    try:
        shipwarden.main()
    except _Stop:
        pass
    if stopper.signal is not None:
        stopper.announce()
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 1:
        print("usage: shipwarden-watch   (configured by QUOLVAT_AUTO_DEPLOY_* variables)",
              file=sys.stderr)
        sys.exit(2)
    sys.exit(run())
