// Check-now: SIGUSR1 cuts the watcher's current wait short, so that an operator (or a
// pipeline after a push) can have it check at once. Only the status file switches it on.
//
// Each wait is asyncio.wait([future], timeout=delay) with the loop's SIGUSR1 handler pointed
// at that future's cancel: the signal completes the wait early, the time-out completes it as
// a sleep would, and a cancellation of the task passes through as it does through a sleep.
// A signal that arrives while a check runs (the loop is blocked then) is read by the loop at
// the next wait, which it cuts short at once. Nothing is held between waits: the loop keeps
// the handler, and the future lives only in the wait.
#pragma once

#include <Python.h>

#include "frame/ref.h"

namespace shipwarden {

class CheckNow {
public:
    bool available() const noexcept { return state_ == State::armed; }

    // Installs the handler before anything names this process as one that answers the
    // signal: SIGUSR1's default action would end it. Where the loop cannot take a signal
    // handler (not the main thread, a loop without signal support) logs that once and
    // leaves the waits as plain sleeps.
    void arm(PyObject* globals);

    // Each wait also ends when `fd` turns readable (-1: no such descriptor). The loop's reader
    // for it lives only as long as a wait: end_wait() takes it away after each, and
    // abandon() after a wait that an exception ended, so that no reader outlives the
    // descriptor (whose number the process may reuse).
    void listen_to(int fd) noexcept { wake_fd_ = fd; }
    void end_wait(PyObject* globals);
    void abandon() noexcept;

    // The awaitable of one wait of `delay` seconds (a number object), or an empty Ref where
    // nothing can cut it short: the caller's plain sleep then.
    frame::Ref wait(PyObject* globals, PyObject* delay);

    // Whether the wait whose result is `result` was cut short by the signal.
    bool cut_short(PyObject* result);

private:
    enum class State { off, armed, unavailable };
    // Points the handler at a new future and returns it; empty when that failed.
    frame::Ref point_handler(PyObject* globals);

    State state_ = State::off;
    int wake_fd_ = -1;
    bool reading_ = false;  // the running loop has a reader for wake_fd_
    bool last_wait_interruptible_ = false;
};

}  // namespace shipwarden
