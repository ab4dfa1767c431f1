// Reading and writing the crash-loop state file. The document is plain JSON through the
// standard `json` module; its shape is checked field by field, and any surprise makes it
// no history rather than an error. What is not a regular file (a link, a FIFO, a device) is
// no history too, and a save refuses to replace it (the start-up hook then logs why).
#include "ops/safety/run_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "frame/atomic_write.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/gil.h"
#include "frame/regular_file.h"
#include "frame/text.h"
#include "git/commit_id.h"
#include "names.h"

namespace shipwarden {
namespace {
using frame::Ref;

// Keeps the crash-loop history in one JSON file and guards it with a second file used only for
// locking. Constructing a StateFile takes an exclusive flock and then loads; the destructor closes
// the descriptor, so reading, changing and saving through one object cannot interleave with
// another holder of the lock. Loading runs from json.loads through read_state and read_run into a
// fresh RunState, which replaces state_ only once it is accepted. Saving goes the other way
// through to_document. Changes made through state() and trim() stay in memory until save().
constexpr long long state_version = 1;
constexpr const char* state_name = "shipwarden-rollback.json";
constexpr const char* lock_name = "shipwarden-rollback.lock";
constexpr std::size_t max_runs = 200;
// Far beyond max_runs runs; a larger file is not a state this writer wrote.
constexpr std::size_t max_bytes = 1024 * 1024;

// Does not return. Where frame::refusal has a text for the code, the OSError carries that text;
// otherwise Python builds it from errno, with the matching subclass (PermissionError for EACCES).
// The caller must hold the GIL.
[[noreturn]] void raise_os(int err, const std::string& path) {
    Ref name = frame::check(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (const char* why = frame::refusal(err))
        frame::raise_format(PyExc_OSError, "%U %s", name.get(), why);
    // PyErr_SetFromErrnoWithFilenameObject reads the global errno, which the calls above may have
    // changed since the failure.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.get());
    frame::raise_pending();
}

Ref item(PyObject* dict, const char* key) {
    PyObject* out = nullptr;
    frame::check_status(PyDict_GetItemStringRef(dict, key, &out));
    return Ref::steal(out);
}

// Each reader gives false when the field is there but not of its kind; absent or null
// fields are accepted where `nullable` says so and leave `out` as it was.
bool read_head(PyObject* dict, const char* key, std::string& out, bool nullable) {
    Ref v = item(dict, key);
    if (!v || v.get() == Py_None)
        return nullable;
    if (!PyUnicode_CheckExact(v.get()))
        return false;
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.get(), &size);
    if (s == nullptr)
        frame::raise_pending();
    out.assign(s, static_cast<std::size_t>(size));
    return is_commit_id(out);
}

bool read_number(PyObject* dict, const char* key, double& out, bool nullable) {
    Ref v = item(dict, key);
    if (!v || v.get() == Py_None)
        return nullable;
    // The exact check keeps out true and false, since bool is a subclass of int.
    if (!PyFloat_CheckExact(v.get()) && !PyLong_CheckExact(v.get()))
        return false;
    const double d = PyFloat_AsDouble(v.get());
    // -1.0 is also a legal value, so only a pending exception tells a failed conversion, such as
    // an integer too large for a double.
    if (d == -1.0 && PyErr_Occurred())
        frame::raise_pending();
    out = d;
    // json.loads accepts NaN and Infinity, and comparisons with NaN are false, so trim() and
    // ended_early() could not judge such a time.
    return std::isfinite(d);
}

// A boot-clock reading: none when absent or null, else a finite number of at least 0.
bool read_boot(PyObject* dict, const char* key, std::optional<double>& out) {
    double v = NAN;
    if (!read_number(dict, key, v, true))
        return false;
    if (std::isnan(v))
        return true;
    out = v;
    return v >= 0;
}

bool read_moment(PyObject* dict, const char* wall_key, const char* boot_key, frame::Moment& out,
                 bool nullable) {
    return read_number(dict, wall_key, out.wall, nullable) && read_boot(dict, boot_key, out.boot);
}

bool read_text(PyObject* dict, const char* key, std::optional<std::string>& out) {
    Ref v = item(dict, key);
    if (!v || v.get() == Py_None)
        return true;
    if (!PyUnicode_CheckExact(v.get()))
        return false;
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.get(), &size);
    if (s == nullptr)
        frame::raise_pending();
    out.emplace(s, static_cast<std::size_t>(size));
    return true;
}

bool read_run(PyObject* obj, Run& run) {
    // An end before 1970 is what an older writer meant by none.
    frame::Moment ended{-1, {}};
    if (!PyDict_CheckExact(obj) || !read_head(obj, "head", run.head, false) ||
        !read_moment(obj, "started", "started_boot", run.started, false) ||
        !read_moment(obj, "ended", "ended_boot", ended, true))
        return false;
    if (ended.wall >= 0)
        run.ended = ended;
    if (Ref status = item(obj, "status"); status && status.get() != Py_None) {
        if (!PyLong_CheckExact(status.get()))
            return false;
        int overflow = 0;
        run.status = PyLong_AsLongLongAndOverflow(status.get(), &overflow);
        if (overflow != 0)
            return false;
    }
    Ref stopped = item(obj, "stopped");
    if (stopped && stopped.get() != Py_True && stopped.get() != Py_False)
        return false;
    run.stopped = stopped.get() == Py_True;
    return true;
}

// The boot clock's readings of a file whose clock is not `ours` (another boot, a file written
// before they were kept) say nothing here: the wall clock's decide for them.
void keep_boot_readings_of(RunState& s, const std::optional<frame::ClockIdentity>& file,
                           const std::optional<frame::ClockIdentity>& ours) {
    if (file && ours && *file == *ours)
        return;
    s.checked.boot.reset();
    for (Run& run : s.runs) {
        run.started.boot.reset();
        if (run.ended)
            run.ended->boot.reset();
    }
}

bool read_state(PyObject* doc, RunState& s, const std::optional<frame::ClockIdentity>& ours) {
    if (!PyDict_CheckExact(doc))
        return false;
    Ref version = item(doc, "version");
    if (!version || !PyLong_CheckExact(version.get()) ||
        PyLong_AsLongLong(version.get()) != state_version)
        return false;
    std::optional<std::string> boot_id, time_ns;
    if (!read_head(doc, "image_head", s.image_head, false) ||
        !read_head(doc, "last_good", s.last_good, true) ||
        !read_head(doc, "held_back", s.held_back, true) ||
        !read_moment(doc, "checked", "checked_boot", s.checked, true) ||
        !read_text(doc, "boot_id", boot_id) || !read_text(doc, "time_ns", time_ns))
        return false;
    Ref runs = item(doc, "runs");
    if (!runs || !PyList_CheckExact(runs.get()))
        return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(runs.get()); ++i) {
        Run run;
        if (!read_run(PyList_GET_ITEM(runs.get(), i), run))
            return false;
        s.runs.push_back(std::move(run));
    }
    std::optional<frame::ClockIdentity> file;
    if (boot_id)
        file = frame::ClockIdentity{*boot_id, time_ns.value_or("")};
    keep_boot_readings_of(s, file, ours);
    return true;
}

// The counterpart of read_head(): the empty string becomes null. read_state() refuses null for
// image_head and for a run's head, so those must be set before a save for the file to load again.
Ref head_or_none(const std::string& head) {
    if (head.empty())
        return frame::none();
    return frame::check(
        PyUnicode_FromStringAndSize(head.data(), static_cast<Py_ssize_t>(head.size())));
}

void set(PyObject* dict, const char* key, const Ref& value) {
    frame::check_status(PyDict_SetItemString(dict, key, value.get()));
}

Ref number(double v) {
    return frame::check(PyFloat_FromDouble(v));
}

Ref number_or_none(const std::optional<double>& v) {
    return v ? number(*v) : frame::none();
}

Ref text_or_none(const std::string& text) {
    if (text.empty())
        return frame::none();
    return frame::check(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref to_document(const RunState& s, const std::optional<frame::ClockIdentity>& clock) {
    Ref doc = frame::new_dict();
    set(doc.get(), "version", frame::from_long(state_version));
    // The clock that the *_boot readings are on; older readers pass these keys by.
    set(doc.get(), "boot_id", clock ? text_or_none(clock->boot_id) : frame::none());
    set(doc.get(), "time_ns", clock ? text_or_none(clock->time_ns) : frame::none());
    set(doc.get(), "image_head", head_or_none(s.image_head));
    set(doc.get(), "last_good", head_or_none(s.last_good));
    set(doc.get(), "held_back", head_or_none(s.held_back));
    set(doc.get(), "checked", number(s.checked.wall));
    set(doc.get(), "checked_boot", number_or_none(s.checked.boot));
    Ref runs = frame::new_list();
    for (const Run& run : s.runs) {
        Ref r = frame::new_dict();
        set(r.get(), "head", head_or_none(run.head));
        set(r.get(), "started", number(run.started.wall));
        set(r.get(), "started_boot", number_or_none(run.started.boot));
        set(r.get(), "ended", run.open() ? frame::none() : number(run.ended->wall));
        set(r.get(), "ended_boot", run.open() ? frame::none() : number_or_none(run.ended->boot));
        set(r.get(), "status", run.open() ? frame::none() : frame::from_long(run.status));
        set(r.get(), "stopped", frame::boolean(run.stopped));
        frame::list_append(runs.get(), r.get());
    }
    set(doc.get(), "runs", runs);
    return doc;
}

std::string describe(frame::Error& e) {
    Ref line = frame::describe_exception(e.value());
    const char* s = PyUnicode_AsUTF8(line.get());
    if (s == nullptr)
        frame::raise_pending();
    return s;
}

}  // namespace

// With three runs, index 3 looks at runs[2]; index 0 has no predecessor and gives false. If the
// run looked at was on `head`, started at 100 and ended at 130 without being stopped, a settle_s
// of 60 gives true, as 30 < 60.
bool follows_early_end(const RunState& state, std::size_t index, const std::string& head,
                       double settle_s) {
    if (index == 0 || index > state.runs.size())
        return false;
    const Run& before = state.runs[index - 1];
    return before.head == head && before.ended_early(settle_s);
}

frame::Moment moment_now(PyObject* globals) {
    Ref time = frame::global(globals, n::time);
    auto seconds = [](const Ref& value) {
        const double v = PyFloat_AsDouble(value.get());
        if (v == -1.0 && PyErr_Occurred())
            frame::raise_pending();
        return v;
    };
    frame::Moment now{seconds(frame::call_method(time.get(), n::time)), {}};
    if (frame::clock_identity()) {
        Ref which = frame::getattr(time.get(), n::boottime_clock);
        now.boot = seconds(frame::call_method(time.get(), n::clock_gettime, which.get()));
    }
    return now;
}

StateFile::StateFile(PyObject* globals, const std::string& repo)
    : globals_(globals), path_(repo + "/.git/" + state_name), clock_(frame::clock_identity()) {
    // The lock is a file of its own: the state file itself is replaced on every save.
    const std::string lock = repo + "/.git/" + lock_name;
    // Never followed, never waited on: a FIFO or a device there is refused like a link.
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (lock_fd_ < 0)
        raise_os(errno, lock);
    struct stat st {};
    const int err_stat = ::fstat(lock_fd_, &st) == 0 ? 0 : errno;
    if (err_stat != 0 || !S_ISREG(st.st_mode)) {
        ::close(lock_fd_);
        raise_os(err_stat != 0 ? err_stat : EINVAL, lock);
    }
    // Another process holds it only for a read and a write; wait without the GIL.
    int err = 0;
    {
        frame::WithoutGil released;
        int rc = 0;
        do
            rc = ::flock(lock_fd_, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        err = rc == 0 ? 0 : errno;
    }
    if (err != 0) {
        ::close(lock_fd_);
        raise_os(err, lock);
    }
    load();
}

StateFile::~StateFile() {
    ::close(lock_fd_);  // releases the lock
}

void StateFile::load() {
    // Opened once, without following a link or waiting on a FIFO (which held the start-up
    // hook, and so the application, for ever); parsed from what was read.
    frame::RegularFile file;
    {
        frame::WithoutGil released;
        file = frame::read_regular_file(path_.c_str(), max_bytes);
    }
    using Problem = frame::RegularFile::Problem;
    if (file.problem == Problem::cannot_open && file.error == ENOENT)
        return;
    found_ = true;
    switch (file.problem) {
        case Problem::none:
            break;
        case Problem::cannot_open:
        case Problem::cannot_read:
            unreadable_ = file.error == ELOOP
                              ? frame::refusal(ELOOP)
                              : std::string("cannot be read: ") + std::strerror(file.error);
            return;
        case Problem::not_regular:
            unreadable_ = S_ISDIR(file.st.st_mode)
                              ? std::string("cannot be read: ") + std::strerror(EISDIR)
                              : frame::refusal(EINVAL);
            return;
        case Problem::too_large:
            unreadable_ = "is larger than " + std::to_string(max_bytes / (1024 * 1024)) + " MiB";
            return;
    }
    const std::string& text = file.data;
    RunState parsed;
    bool shaped = false;
    frame::catch_exception(
        [&] {
            Ref json = frame::import("json");
            Ref bytes = frame::check(
                PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
            Ref doc = frame::call_method(json.get(), n::loads, bytes.get());
            shaped = read_state(doc.get(), parsed, clock_);
        },
        [&](frame::Error& e) { unreadable_ = "does not parse: " + describe(e); });
    if (!unreadable_.empty())
        return;
    if (!shaped) {
        unreadable_ = "is not a state of this version";
        return;
    }
    state_ = std::move(parsed);
}

void StateFile::trim(const frame::Moment& now, double keep_s) {
    std::vector<Run>& runs = state_.runs;
    std::size_t first = 0;
    while (first + 2 < runs.size() && (frame::seconds_between(runs[first].started, now) > keep_s ||
                                       runs.size() - first > max_runs))
        ++first;
    runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(first));
}

void StateFile::save() {
    Ref json = frame::import("json");
    Ref doc = to_document(state_, clock_);
    Ref kwnames = frame::check(PyTuple_Pack(1, n::indent.get()));
    Ref text = frame::call_kw(frame::getattr(json.get(), n::dumps).get(), {doc.get()},
                              kwnames.get(), {frame::from_long(2).get()});
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr)
        frame::raise_pending();
    std::string data(utf8, static_cast<std::size_t>(size));
    data += '\n';
    int err = 0;
    {
        frame::WithoutGil released;
        err = frame::replace_file(path_.c_str(), data, 0644, frame::Links::refuse);
    }
    if (err != 0)
        raise_os(err, path_);
    found_ = true;
    unreadable_.clear();
}

}  // namespace shipwarden
