// The status document's writer.
#include "ops/status/status_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string_view>

#include "calls.h"
#include "frame/atomic_write.h"
#include "frame/call.h"
#include "frame/clock.h"
#include "frame/error.h"
#include "frame/gil.h"
#include "frame/text.h"
#include "ops/settings.h"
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

// Creates the missing directories above `path`, like `mkdir -p` of its parent.
int make_parents(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

// Replaces the document whole (readers see the old one or the new one); 0 or an errno.
int replace_whole(const std::string& path, std::string_view data) {
    frame::WithoutGil released;
    if (const int err = make_parents(path))
        return err;
    return frame::replace_file(path.c_str(), data, 0644, frame::Links::refuse);
}

}  // namespace

status::Time StatusFile::now() const {
    status::Time t{frame::wall_clock(), {}};
    if (doc_.boot_id)
        t.boot = frame::boot_clock();
    return t;
}

StatusFile::StatusFile(std::string path, std::string repo, std::string branch, long long interval,
                       double jitter)
    : path_(std::move(path)) {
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
    doc_.started = now();
}

template <class Body>
void StatusFile::safely(PyObject* g, Body&& body) {
    Ref problem;
    frame::catch_exception(body, [&](frame::Error& e) { problem = frame::str_of(e.value()); });
    if (problem)
        report(g, problem);
}

// The first failure is logged, then nothing until a write succeeds again.
void StatusFile::report(PyObject* g, const Ref& problem) {
    if (problem && !write_failing_)
        log(g, frame::join("Status file not written: ", problem).get());
    else if (!problem && write_failing_)
        log(g, frame::join("Status file written again: ", fs_str(path_)).get());
    write_failing_ = static_cast<bool>(problem);
}

void StatusFile::starting(PyObject* g) {
    doc_.started = now();
    doc_.state = State::starting;
    safely(g, [&] { write(g); });
}

// The head read at the start; the first wait writes it.
void StatusFile::started(PyObject* g, PyObject* local_head) {
    safely(g, [&] {
        doc_.local_head.reset();
        if (frame::truthy(local_head))
            doc_.local_head = text_of(local_head);
    });
}

void StatusFile::waiting(PyObject* g, double delay, bool backoff) {
    // After a back-off the cycle's own wait follows; until it is drawn, the nominal one.
    const double rest = backoff ? std::fmax(static_cast<double>(doc_.interval), 0) : 0;
    const double in = std::fmax(delay, 0) + rest;
    status::Time next = now();
    next.wall += in;
    if (next.boot)
        *next.boot += in;
    doc_.next_check = next;
    doc_.state = outcome_;
    safely(g, [&] { write(g); });
}

void StatusFile::checking(PyObject* g) {
    doc_.last_check = now();
    doc_.next_check.reset();
    doc_.state = State::checking;
    safely(g, [&] { write(g); });
}

void StatusFile::answered(State outcome) {
    doc_.last_success = now();
    doc_.consecutive_failures = 0;
    outcome_ = outcome;
}

void StatusFile::up_to_date(PyObject* g, PyObject* head) {
    answered(State::waiting);
    safely(g, [&] { doc_.local_head = doc_.remote_head = text_of(head); });
}

void StatusFile::new_commits(PyObject* g, PyObject* local_head, PyObject* remote_head) {
    safely(g, [&] {
        doc_.local_head = text_of(local_head);
        doc_.remote_head = text_of(remote_head);
    });
}

void StatusFile::held_back(PyObject*) {
    answered(State::held_back);
}

void StatusFile::updating(PyObject* g) {
    doc_.state = State::updating;
    safely(g, [&] { write(g); });
}

void StatusFile::updated(PyObject* g, PyObject* from_head, PyObject* to_head, bool restart) {
    answered(State::waiting);
    safely(g, [&] {
        doc_.last_update = status::Update{text_of(from_head), text_of(to_head), now(), restart};
        doc_.local_head = doc_.last_update->to;
        if (restart) {
            doc_.state = State::restarting;
            write(g);  // the process ends soon: this is its last word
        }
    });
}

void StatusFile::failed(PyObject* g, PyObject* message) {
    ++doc_.consecutive_failures;
    const status::Time at = now();
    outcome_ = State::failing;
    // `message` has been cleared of secrets by the hook object.
    safely(g, [&] {
        doc_.last_error = status::LastError{kept(text_of(message), kept_error_bytes), at};
    });
}

void StatusFile::restarting(PyObject* g) {
    doc_.state = State::restarting;
    doc_.next_check.reset();
    safely(g, [&] { write(g); });
}

void StatusFile::stopped(PyObject* g) {
    if (doc_.state == State::restarting)
        return;
    doc_.state = State::stopped;
    doc_.next_check.reset();
    safely(g, [&] { write(g); });
}

// One write of the whole document; a failure raises OSError naming the file.
void StatusFile::write(PyObject* g) {
    doc_.updated = now();
    if (published_)
        published_->publish(doc_);
    if (path_.empty())
        return;
    const std::string data = status::to_json(doc_);
    if (const int err = replace_whole(path_, data)) {
        Ref filename = fs_str(path_);
        if (const char* why = frame::refusal(err))
            frame::raise_format(PyExc_OSError, "%U %s", filename.get(), why);
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
        frame::raise_pending();
    }
    report(g, Ref());
}

}  // namespace shipwarden
