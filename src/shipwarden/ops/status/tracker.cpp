// The cycle's state, kept between the hook object's points.
#include "ops/status/tracker.h"

#include <unistd.h>

#include <cmath>

#include "calls.h"
#include "frame/call.h"
#include "frame/clock.h"
#include "frame/error.h"
#include "frame/text.h"
#include "ops/status/process.h"

namespace shipwarden {
namespace {
using frame::Ref;
using status::State;

// A value the cycle handed over, as file-system bytes: a str as it is, anything else (a
// rebound query may return any object) as its str().
std::string text_of(PyObject* obj) {
    Ref str = PyUnicode_Check(obj) ? Ref::borrow(obj) : frame::str_of(obj);
    Ref bytes = frame::check(PyUnicode_EncodeFSDefault(str.get()));
    return {PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))};
}

// At most `limit` bytes of `text`, cut before a UTF-8 sequence rather than inside one, with
// how much was left out.
std::string kept(std::string text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    const std::size_t dropped = text.size() - cut;
    text.resize(cut);
    return text + " [" + std::to_string(dropped) + " more bytes in the log]";
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

}  // namespace

Tracker::Tracker(std::string repo, std::string branch, long long interval, double jitter,
                 std::string status_file) {
    doc_.repo = std::move(repo);
    doc_.branch = std::move(branch);
    doc_.interval = interval;
    doc_.jitter = jitter;
    doc_.pid = getpid();
    doc_.pid_start = status::start_ticks(getpid());
    doc_.pid_ns = status::pid_namespace();
    if (const std::optional<frame::ClockIdentity> clock = frame::clock_identity()) {
        doc_.boot_id = clock->boot_id;
        if (!clock->time_ns.empty())
            doc_.time_ns = clock->time_ns;
    }
    doc_.host = host_name();
    doc_.started = doc_.updated = now();
    if (!status_file.empty())
        file_.emplace(std::move(status_file));
    published_.publish(doc_);
}

// Now on the wall clock and on the boot clock (which the file keeps only with its identity).
status::Time Tracker::now() const {
    return status::Time{frame::wall_clock(), frame::boot_clock()};
}

template <class Body>
void Tracker::safely(PyObject* g, Body&& body) {
    Ref problem;
    frame::catch_exception(body, [&](frame::Error& e) { problem = frame::str_of(e.value()); });
    if (problem && file_)
        file_->report(g, problem);
}

void Tracker::publish(PyObject* g, bool state_changed) {
    doc_.updated = now();
    published_.publish(doc_);
    if (state_changed && file_)
        file_->write(g, doc_);
}

void Tracker::starting(PyObject* g) {
    doc_.started = now();
    doc_.state = State::starting;
    publish(g, true);
}

// The head read at the start; the first wait writes it.
void Tracker::started(PyObject* g, PyObject* local_head) {
    safely(g, [&] {
        doc_.local_head.reset();
        if (frame::truthy(local_head))
            doc_.local_head = text_of(local_head);
    });
    publish(g, false);
}

void Tracker::waiting(PyObject* g, double delay, bool backoff) {
    // After a back-off the cycle's own wait follows; until it is drawn, the nominal one.
    const double rest = backoff ? std::fmax(static_cast<double>(doc_.interval), 0) : 0;
    const double in = std::fmax(delay, 0) + rest;
    status::Time next = now();
    next.wall += in;
    *next.boot += in;
    doc_.next_check = next;
    doc_.state = outcome_;
    publish(g, true);
}

void Tracker::checking(PyObject* g) {
    doc_.last_check = now();
    doc_.next_check.reset();
    doc_.state = State::checking;
    publish(g, true);
}

void Tracker::answered(State outcome) {
    doc_.last_success = now();
    doc_.consecutive_failures = 0;
    outcome_ = outcome;
}

void Tracker::up_to_date(PyObject* g, PyObject* head) {
    answered(State::waiting);
    safely(g, [&] { doc_.local_head = doc_.remote_head = text_of(head); });
    publish(g, false);
}

void Tracker::new_commits(PyObject* g, PyObject* local_head, PyObject* remote_head) {
    safely(g, [&] {
        doc_.local_head = text_of(local_head);
        doc_.remote_head = text_of(remote_head);
    });
    publish(g, false);
}

void Tracker::held_back(PyObject* g) {
    answered(State::held_back);
    publish(g, false);
}

void Tracker::updating(PyObject* g) {
    doc_.state = State::updating;
    publish(g, true);
}

void Tracker::updated(PyObject* g, PyObject* from_head, PyObject* to_head, bool restart) {
    answered(State::waiting);
    bool kept_all = false;
    safely(g, [&] {
        doc_.last_update = status::Update{text_of(from_head), text_of(to_head), now(), restart};
        doc_.local_head = doc_.last_update->to;
        kept_all = true;
    });
    if (restart && kept_all)
        doc_.state = State::restarting;
    // The process ends soon after a restart's update: that write is its last word.
    publish(g, restart && kept_all);
}

void Tracker::failed(PyObject* g, PyObject* message, FailureReason reason) {
    ++doc_.consecutive_failures;
    const status::Time at = now();
    outcome_ = State::failing;
    // `message` has been cleared of secrets by the hook object.
    safely(g, [&] {
        doc_.last_error =
            status::LastError{kept(text_of(message), kept_error_bytes), at, name_of(reason)};
    });
    publish(g, false);
}

void Tracker::restarting(PyObject* g) {
    doc_.state = State::restarting;
    doc_.next_check.reset();
    publish(g, true);
}

void Tracker::stopped(PyObject* g) {
    if (doc_.state == State::restarting)
        return;
    doc_.state = State::stopped;
    doc_.next_check.reset();
    publish(g, true);
}

}  // namespace shipwarden
