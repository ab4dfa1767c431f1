// Stopping the watcher, decided in one place for every process the runner starts.
//
// `shipwarden-watch` runs the watcher through the private `_watch()`, which installs the stop
// handler for TERM, INT and HUP around main(). Without it (main() called any other way)
// nothing here acts and every step runs as the contract says. After a stop:
//   - waiting between checks, the loop is cancelled at its wait;
//   - a step under way with OnStop::finish (git for the cycle: the fetch, an update's reset and
//     clean) runs on; still running `grace_s` after the stop, its process group gets SIGTERM,
//     which lets git remove its own lock files;
//   - a step with OnStop::end_now (the check before applying: its git and its command) gets
//     SIGTERM at once and SIGKILL `kill_after_s` later, so a stop never waits for a check;
//   - no step starts, except the rev-parse and the clean that complete a reset that succeeded;
//     once the step under way has returned, the stop ends the loop as a cancellation does.
// One line says that the watcher stops ("Received SIGTERM, watcher stopping"), naming what had
// to be ended. Every signal to a child is sent from the thread that runs the step, the one
// that reaps it too: deadlines come back to that thread as a timer signal.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/args.h"
#include "git/child.h"

namespace shipwarden {

inline constexpr double grace_s = 6.0;  // Docker's grace is 10 s; the supervisor needs some
inline constexpr double kill_after_s = 1.0;

enum class OnStop : std::uint8_t { finish, end_now };

class StopState;

// One step of the runner: a child it runs, registered with the stop state while it runs.
class Step {
public:
    // `what` names the step in the stop's line ("git fetch"); `command` is git's command word
    // (reset, rev-parse and clean complete an update), empty for other programs. Raises the
    // stop when one is due and this step may not start.
    Step(PyObject* module, PyObject* globals, std::string what, std::string_view command,
         OnStop on_stop);
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    // The child has been started: a stop reaches it from now on.
    void running(const Child& child);
    // The child has ended (`succeeded`: with status 0). Raises the stop when it is due.
    void done(bool succeeded);
    // A stop reached this step while it ran (its result is not what it would have been).
    bool stopped() const noexcept { return stop_at_ >= 0; }

private:
    friend class StopState;
    enum class Kind : std::uint8_t { other, reset, rev_parse, clean };

    StopState* state_;  // null while no stop handler is installed
    PyObject* globals_;
    std::string what_;
    Kind kind_;
    OnStop on_stop_;
    bool completing_ = false;  // this step completes a reset that succeeded
    const Child* child_ = nullptr;
    double stop_at_ = -1;  // monotonic seconds at which the stop reached the step
    int sent_ = 0;         // the last signal sent to its group
};

// Whether the watcher runs under `_watch()` as the only thing in its process, so that every
// process reparented to it while the verify command runs is that command's.
bool owns_process(PyObject* module);

// Creates the module-state slot of the stop state; called by the module body.
void init_stop_state(PyObject* module);

}  // namespace shipwarden
