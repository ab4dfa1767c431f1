// One cycle state: the status document (schema.h) that the hook object updates at its points,
// published after every change (published.h) for whoever reads it on any thread: the status
// file's writer (status_file.h) at each change of state, the HTTP listener at every request.
// Times carry the boot clock's readings, so that a reader in this process takes ages from a
// clock no step of the wall clock moves.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "frame/ref.h"
#include "git/failure_reason.h"
#include "ops/status/published.h"
#include "ops/status/schema.h"
#include "ops/status/status_file.h"

namespace shipwarden {

// The longest error message the document keeps (the log line keeps all of it): a reset that
// fails on 30,000 files names every one, and the reader takes files up to reader.h's limit.
inline constexpr std::size_t kept_error_bytes = 16 * 1024;

class Tracker {
public:
    // `status_file`: where the document is written (file-system bytes); empty: nowhere, it is
    // only published.
    Tracker(std::string repo, std::string branch, long long interval, double jitter,
            std::string status_file);

    // What readers on other threads take; lives as long as this object.
    const status::Published& published() const { return published_; }

    void set_check_now(bool available) { doc_.check_now = available; }
    // The commit the application runs, as its supervisor recorded it ("": unknown).
    void set_application_head(const std::string& head) {
        doc_.application_head = head.empty() ? std::nullopt : std::optional<std::string>(head);
    }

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
    // `message` cleared of secrets already.
    void failed(PyObject* g, PyObject* message, FailureReason reason);
    // A restart that an earlier watcher's update left due is taken: the last word.
    void restarting(PyObject* g);
    // The loop ends without a restart (a stop, a cancellation): the last word is `stopped`.
    // After a restart's last word the document keeps `restarting`.
    void stopped(PyObject* g);

private:
    // Runs one step; an error of the Exception family in it is reported like a failed write.
    template <class Body>
    void safely(PyObject* g, Body&& body);
    status::Time now() const;
    void answered(status::State outcome);
    // Publishes the document as it is now; `state_changed`: the status file writes it too.
    void publish(PyObject* g, bool state_changed);

    status::Document doc_;
    status::State outcome_ = status::State::waiting;  // shown while waiting: the last cycle's end
    status::Published published_;
    std::optional<StatusFile> file_;
};

}  // namespace shipwarden
