// The watcher's side of the status document (schema.h): the state of the cycle kept as C++
// values between its points, written atomically to the file named by
// QUOLVAT_AUTO_DEPLOY_STATUS_FILE after every cycle and at each change of state, and read
// back by `shipwarden-status` (reader.h).
#pragma once

#include <Python.h>

#include <string>

#include "frame/ref.h"
#include "ops/status/published.h"
#include "ops/status/schema.h"

namespace shipwarden {

// The longest error message the document keeps (the log line keeps all of it): a reset that
// fails on 30,000 files names every one, and the reader takes files up to reader.h's limit.
inline constexpr std::size_t kept_error_bytes = 16 * 1024;

// Keeps the watcher's state between the points of a cycle and writes the document at each
// change. A write that fails never reaches the watcher: the first failure is logged, the
// rest are silent until a write succeeds again (which is logged too). The file is never
// written through a symbolic link (frame::Links::refuse), and with an empty path nothing is
// written: the document is then only kept and published.
class StatusFile {
public:
    StatusFile(std::string path, std::string repo, std::string branch, long long interval,
               double jitter);

    void set_check_now(bool available) { doc_.check_now = available; }
    // The commit the application runs, as its supervisor recorded it ("": unknown).
    void set_application_head(const std::string& head) {
        doc_.application_head = head.empty() ? std::nullopt : std::optional<std::string>(head);
    }
    // Every document written from now on is also handed to `to` (an HTTP listener's), which
    // must outlive this object; nullptr: to none.
    void publish_to(status::Published* to) { published_ = to; }
    // The document as of the latest change.
    const status::Document& document() const { return doc_; }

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
    // A restart that an earlier watcher's update left due is taken: the last word.
    void restarting(PyObject* g);
    // The loop ends without a restart (a stop, a cancellation): the last word is `stopped`.
    // After a restart's last word the document keeps `restarting`.
    void stopped(PyObject* g);

private:
    // Runs one step; an error of the Exception family in it is reported like a failed write.
    template <class Body>
    void safely(PyObject* g, Body&& body);
    void report(PyObject* g, const frame::Ref& problem);
    // Now on the wall clock, and on the boot clock where its identity is known.
    status::Time now() const;
    void answered(status::State outcome);
    void write(PyObject* g);

    std::string path_;  // file-system bytes
    status::Document doc_;
    status::State outcome_ = status::State::waiting;  // shown while waiting: the last cycle's end
    status::Published* published_ = nullptr;
    bool write_failing_ = false;
};

}  // namespace shipwarden
