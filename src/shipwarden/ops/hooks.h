// The opt-in parts of a watch cycle. The loop calls them at named points of its cycle; each
// part does nothing unless its setting is on, so that with no setting the cycle, its git
// invocations and its log lines are exactly those of the plain loop. Parts keep only C++
// values between calls: nothing they hold lives across a suspension as a Python object.
//
// The points, in cycle order:
//   starting     before the start-up lines
//   started      after the start-up lines
//   wait         the awaitable of a cycle's wait, or of the back-off after an error
//   waited       that wait is over, with the result of its awaitable
//   checking     after "Checking for updates..."
//   up_to_date   the heads are equal
//   held_back    new commits seen: true skips them this cycle (the part logged why)
//   verified     before the reset: false skips the update this cycle (the part logged why)
//   before_reset just before the hard reset
//   updated      after the reset and clean, with the restart decision
//   failed       a cycle ended without an answer (unknown head, failed reset, an error),
//                with the step that failed
//   stopped      the loop ends without a restart: cancelled, or a stop (an error outside
//                the Exception family) passing through
//
// At each point the HTTP listener's state (ops/http/) is published last, after the parts
// that may change what it shows.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "frame/ref.h"
#include "ops/jitter.h"
#include "ops/safety/holdback.h"
#include "ops/settings.h"
#include "ops/status/check_now.h"
#include "ops/status/status_file.h"

namespace shipwarden {

enum class WaitKind { cycle, backoff };

// Where a check ended without an answer.
enum class FailedStep { remote_head, local_head, reset, incomplete_update, error };

namespace http {
class Http;
}

class Hooks {
public:
    // The settings main() decided; repo, branch and interval are the loop's own.
    Hooks(const Settings& settings, PyObject* repo, PyObject* branch, PyObject* interval);
    Hooks(Hooks&&) noexcept;
    ~Hooks();

    void starting(PyObject* g);
    void started(PyObject* g, PyObject* local_head);
    frame::Ref wait(PyObject* g, PyObject* interval, WaitKind kind);
    void waited(PyObject* g, PyObject* result, WaitKind kind);
    void checking(PyObject* g);
    void up_to_date(PyObject* g, PyObject* head);
    bool held_back(PyObject* g, PyObject* local_head, PyObject* remote_head);
    bool verified(PyObject* g, PyObject* local_head, PyObject* remote_head,
                  PyObject* changed_files);
    void before_reset(PyObject* g);
    void updated(PyObject* g, PyObject* from_head, PyObject* to_head, bool restart);
    void failed(PyObject* g, FailedStep step, PyObject* message);
    void stopped(PyObject* g);

private:
    // The first wait is the prompt one: rollback on, and main found an early end.
    bool prompt() const;
    // A failure of the crash-loop state logs once; that part then stays quiet.
    template <class Body>
    void with_state(PyObject* g, Body&& body);

    Settings settings_;
    std::string repo_;    // file-system bytes
    std::string branch_;  // file-system bytes
    long long interval_;
    // Jitter, the status document and check-now (which the status file switches on).
    Jitter jitter_;
    std::optional<StatusFile> status_;
    CheckNow check_now_;
    bool check_requested_ = false;  // a check-now cut a back-off short: no wait before the check
    // The hold-back of commits that failed their check or crash-looped, and the crash-loop
    // state's marking of a settled head.
    Holdback holdback_;
    int waits_ = 0;         // waits begun so far
    bool settled_ = false;  // the running head is known good, or that part gave up
    bool state_failed_ = false;
    // The HTTP listener, with the state it shows (QUOLVAT_AUTO_DEPLOY_HTTP).
    std::unique_ptr<http::Http> http_;
};

}  // namespace shipwarden
