// The status document: what the watcher is doing, written atomically to the file named by
// QUOLVAT_AUTO_DEPLOY_STATUS_FILE after every cycle and at each change of state, and read
// back by the `shipwarden-status` command (command.cpp). Both sides share the
// definitions here: the schema version, the state names, the time values and the process
// identity that check-now relies on.
#pragma once

#include <Python.h>
#include <sys/types.h>

#include <string>

#include "frame/ref.h"

namespace shipwarden {

// Bumped when a field changes meaning or goes away; new fields keep the version.
inline constexpr long status_version = 1;

enum class State { starting, waiting, checking, updating, restarting, held_back, failing };
const char* state_name(State state);

// Wall-clock seconds since the epoch.
double now_epoch();

// A time as the document holds it: {"epoch": seconds (to the millisecond), "iso": UTC text}.
frame::Ref time_value(double epoch);

// The start time of process `pid` in clock ticks after boot (field 22 of /proc/PID/stat),
// or -1 when it cannot be read. With the pid it names one process for the life of the
// system, where a pid alone may have been reused.
long long process_start_ticks(pid_t pid);

// Keeps the watcher's state as C++ values between the points of a cycle, and writes the
// document at each change. A write that fails never reaches the watcher: the first failure
// is logged, the rest are silent until a write succeeds again (which is logged too).
class StatusFile {
public:
    StatusFile(std::string path, std::string repo, std::string branch, long long interval,
               double jitter);

    void set_check_now(bool available) { check_now_ = available; }

    void starting(PyObject* g);
    void started(PyObject* g, PyObject* local_head);
    // The wait before a check (`backoff`: the pause after an error, a wait follows it).
    void waiting(PyObject* g, double delay, bool backoff);
    void checking(PyObject* g);
    void up_to_date(PyObject* g, PyObject* head);
    void new_commits(PyObject* g, PyObject* local_head, PyObject* remote_head);
    void held_back(PyObject* g);
    void updating(PyObject* g);
    void updated(PyObject* g, PyObject* from_head, PyObject* to_head, bool restart);
    void failed(PyObject* g, PyObject* message);  // `message` cleared of secrets already

private:
    // Runs one step; an error of the Exception family in it is reported like a failed write.
    template <class Body>
    void safely(PyObject* g, Body&& body);
    void report(PyObject* g, const frame::Ref& problem);
    void answered(State outcome);
    void write(PyObject* g);
    frame::Ref document() const;

    std::string path_, repo_, branch_, host_;  // file-system bytes
    long long interval_;
    double jitter_;
    long long pid_start_;
    bool check_now_ = false;

    State state_ = State::starting;
    State outcome_ = State::waiting;  // shown while waiting: how the last cycle ended
    double started_ = 0;
    double last_check_ = -1, last_success_ = -1, next_check_ = -1;
    std::string local_head_, remote_head_;
    bool have_local_ = false, have_remote_ = false;
    struct Update {
        std::string from, to;
        double at = -1;
        bool restart = false;
    } update_;
    long long failures_ = 0;
    std::string last_error_;
    double last_error_at_ = -1;
    bool write_failing_ = false;
};

}  // namespace shipwarden
