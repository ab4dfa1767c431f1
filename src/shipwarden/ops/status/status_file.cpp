// The status document's writer, and the definitions it shares with the status command.
#include "ops/status/status_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>

#include "calls.h"
#include "frame/atomic_write.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/gil.h"
#include "frame/text.h"
#include "names.h"
#include "ops/settings.h"

namespace shipwarden {
namespace {
using frame::Ref;

constexpr const char* state_names[] = {"starting",   "waiting",   "checking", "updating",
                                       "restarting", "held_back", "failing"};

// A value the cycle handed over, as file-system bytes: a str as it is, anything else (a
// rebound query may return any object) as its str().
std::string text_of(PyObject* obj) {
    Ref str = PyUnicode_Check(obj) ? Ref::borrow(obj) : frame::str_of(obj);
    Ref bytes = frame::check(PyUnicode_EncodeFSDefault(str.get()));
    return {PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))};
}

void put(PyObject* doc, const char* key, const Ref& value) {
    frame::check_status(PyDict_SetItemString(doc, key, value.get()));
}

Ref time_or_none(double epoch) {
    return epoch < 0 ? frame::none() : time_value(epoch);
}

Ref text_or_none(bool present, const std::string& text) {
    return present ? fs_str(text) : frame::none();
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
    return frame::replace_file(path.c_str(), data, 0644);
}

}  // namespace

const char* state_name(State state) {
    return state_names[static_cast<int>(state)];
}

double now_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

Ref time_value(double epoch) {
    const double ms = std::round(epoch * 1000) / 1000;
    const std::time_t whole = static_cast<std::time_t>(std::floor(ms));
    std::tm utc{};
    char iso[32] = "";
    if (gmtime_r(&whole, &utc) != nullptr)
        std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &utc);
    Ref value = frame::new_dict();
    put(value.get(), "epoch", frame::check(PyFloat_FromDouble(ms)));
    put(value.get(), "iso", frame::from_utf8(iso));
    return value;
}

long long process_start_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return -1;
    // The command name (field 2) is in parentheses and may hold blanks and parentheses
    // itself: the fields after it start behind the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(rest >> field))
            return -1;
    char* end = nullptr;
    const long long ticks = std::strtoll(field.c_str(), &end, 10);
    return *end == '\0' ? ticks : -1;
}

StatusFile::StatusFile(std::string path, std::string repo, std::string branch, long long interval,
                       double jitter)
    : path_(std::move(path)),
      repo_(std::move(repo)),
      branch_(std::move(branch)),
      host_(host_name()),
      interval_(interval),
      jitter_(jitter),
      pid_start_(process_start_ticks(getpid())),
      started_(now_epoch()) {}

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
    started_ = now_epoch();
    state_ = State::starting;
    safely(g, [&] { write(g); });
}

// The head read at the start; the first wait writes it.
void StatusFile::started(PyObject* g, PyObject* local_head) {
    safely(g, [&] {
        have_local_ = frame::truthy(local_head);
        if (have_local_)
            local_head_ = text_of(local_head);
    });
}

void StatusFile::waiting(PyObject* g, double delay, bool backoff) {
    // After a back-off the cycle's own wait follows; until it is drawn, the nominal one.
    const double rest = backoff ? std::fmax(static_cast<double>(interval_), 0) : 0;
    next_check_ = now_epoch() + std::fmax(delay, 0) + rest;
    state_ = outcome_;
    safely(g, [&] { write(g); });
}

void StatusFile::checking(PyObject* g) {
    last_check_ = now_epoch();
    next_check_ = -1;
    state_ = State::checking;
    safely(g, [&] { write(g); });
}

void StatusFile::answered(State outcome) {
    last_success_ = now_epoch();
    failures_ = 0;
    outcome_ = outcome;
}

void StatusFile::up_to_date(PyObject* g, PyObject* head) {
    answered(State::waiting);
    safely(g, [&] {
        local_head_ = remote_head_ = text_of(head);
        have_local_ = have_remote_ = true;
    });
}

void StatusFile::new_commits(PyObject* g, PyObject* local_head, PyObject* remote_head) {
    safely(g, [&] {
        local_head_ = text_of(local_head);
        remote_head_ = text_of(remote_head);
        have_local_ = have_remote_ = true;
    });
}

void StatusFile::held_back(PyObject*) {
    answered(State::held_back);
}

void StatusFile::updating(PyObject* g) {
    state_ = State::updating;
    safely(g, [&] { write(g); });
}

void StatusFile::updated(PyObject* g, PyObject* from_head, PyObject* to_head, bool restart) {
    answered(State::waiting);
    safely(g, [&] {
        update_ = {text_of(from_head), text_of(to_head), now_epoch(), restart};
        local_head_ = update_.to;
        have_local_ = true;
        if (restart) {
            state_ = State::restarting;
            write(g);  // the process ends soon: this is its last word
        }
    });
}

void StatusFile::failed(PyObject* g, PyObject* message) {
    ++failures_;
    last_error_at_ = now_epoch();
    outcome_ = State::failing;
    safely(g, [&] { last_error_ = text_of(message); });  // cleared of secrets by the hook object
}

Ref StatusFile::document() const {
    Ref doc = frame::new_dict();
    PyObject* d = doc.get();
    put(d, "version", frame::from_long(status_version));
    put(d, "state", frame::from_utf8(state_name(state_)));
    put(d, "repo", fs_str(repo_));
    put(d, "branch", fs_str(branch_));
    put(d, "interval", frame::from_long(interval_));
    put(d, "jitter", frame::check(PyFloat_FromDouble(jitter_)));
    put(d, "pid", frame::from_long(getpid()));
    put(d, "pid_start", pid_start_ < 0 ? frame::none() : frame::from_long(pid_start_));
    put(d, "host", fs_str(host_));
    put(d, "check_now", frame::boolean(check_now_));
    put(d, "started", time_value(started_));
    put(d, "updated", time_value(now_epoch()));
    put(d, "local_head", text_or_none(have_local_, local_head_));
    put(d, "remote_head", text_or_none(have_remote_, remote_head_));
    put(d, "last_check", time_or_none(last_check_));
    put(d, "last_success", time_or_none(last_success_));
    Ref update = frame::none();
    if (update_.at >= 0) {
        update = frame::new_dict();
        put(update.get(), "from", fs_str(update_.from));
        put(update.get(), "to", fs_str(update_.to));
        put(update.get(), "at", time_value(update_.at));
        put(update.get(), "restart", frame::boolean(update_.restart));
    }
    put(d, "last_update", update);
    put(d, "consecutive_failures", frame::from_long(failures_));
    Ref error = frame::none();
    if (last_error_at_ >= 0) {
        error = frame::new_dict();
        put(error.get(), "message", fs_str(last_error_));
        put(error.get(), "at", time_value(last_error_at_));
    }
    put(d, "last_error", error);
    put(d, "next_check", time_or_none(next_check_));
    return doc;
}

// One write of the whole document; a failure raises OSError naming the file.
void StatusFile::write(PyObject* g) {
    Ref json = frame::import("json");
    Ref dumps = frame::getattr(json.get(), n::dumps);
    Ref kwnames = frame::check(PyTuple_Pack(2, n::indent.get(), n::ensure_ascii.get()));
    Ref two = frame::from_long(2);
    Ref text =
        frame::call_kw(dumps.get(), {document().get()}, kwnames.get(), {two.get(), Py_False});
    // Text that came from file names keeps its bytes, as the file system has them.
    Ref bytes = frame::check(
        PyUnicode_AsEncodedString(frame::join(text, "\n").get(), "utf-8", "surrogateescape"));
    const std::string_view data(PyBytes_AS_STRING(bytes.get()),
                                static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    if (const int err = replace_whole(path_, data)) {
        Ref filename = fs_str(path_);
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
        frame::raise_pending();
    }
    report(g, Ref());
}

}  // namespace shipwarden
