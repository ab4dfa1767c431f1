// Reading and writing the update journal. The text is written as plain C++ (frame::JsonText)
// and read through the standard `json` module; its shape is checked field by field, and any
// surprise makes it an empty journal rather than an error: a record this code cannot read is
// one it never acts on.
#include "ops/journal/journal.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "frame/atomic_write.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/file_lock.h"
#include "frame/gil.h"
#include "frame/json_scan.h"
#include "frame/json_text.h"
#include "frame/regular_file.h"
#include "frame/text.h"
#include "git/commit_id.h"
#include "names.h"
#include "ops/status/process.h"

namespace shipwarden::journal {
namespace {
using frame::Ref;

// Written by to_json and demanded exactly by read_journal, so changing it makes each journal
// already on disk load as empty and be reported as unreadable.
constexpr long long version = 1;
constexpr const char* file_name = "shipwarden-update.json";
constexpr const char* lock_name = "shipwarden-update.lock";
// A journal is a few hundred bytes; a larger file is not one this writer wrote.
constexpr std::size_t max_bytes = 64 * 1024;
// The deepest value to_json writes is three objects down: the document, its update, the update's
// writer.
constexpr std::size_t max_depth = 4;
// Indexed by the value of Phase in both directions, by name_of and read_update, so the order must
// match the enumerators.
constexpr std::string_view phase_names[] = {"resetting", "cleaning", "restart_due"};

// A missing key gives an empty Ref, a JSON null gives Py_None. The readers depend on the
// difference.
Ref item(PyObject* dict, const char* key) {
    PyObject* out = nullptr;
    frame::check_status(PyDict_GetItemStringRef(dict, key, &out));
    return Ref::steal(out);
}

// Each reader gives false when the field is missing or not of its kind.
bool read_text(PyObject* dict, const char* key, std::string& out) {
    Ref v = item(dict, key);
    if (!v || !PyUnicode_CheckExact(v.get()))
        return false;
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.get(), &size);
    // A string can parse and still have no UTF-8 form, such as a lone surrogate written as an
    // escape. The exception raised here is caught in the JournalFile constructor, which then takes
    // the whole document as unreadable.
    if (s == nullptr)
        frame::raise_pending();
    out.assign(s, static_cast<std::size_t>(size));
    return true;
}

bool read_commit(PyObject* dict, const char* key, std::string& out) {
    return read_text(dict, key, out) && is_commit_id(out);
}

// A number written without a fraction arrives as an int, so 1700000000 is taken as well as
// 1700000000.5. The exact type checks keep out true and false, since Python's bool is a subclass
// of int.
bool read_time(PyObject* dict, const char* key, double& out) {
    Ref v = item(dict, key);
    if (!v || !(PyFloat_CheckExact(v.get()) || PyLong_CheckExact(v.get())))
        return false;
    out = PyFloat_AsDouble(v.get());
    // -1.0 is both a possible value and the error mark, so only a pending exception tells them
    // apart. An integer too large for a double just makes the field bad, and its exception must be
    // cleared before more Python calls are made.
    if (out == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            frame::raise_pending();
        PyErr_Clear();
        return false;
    }
    // Python's parser turns a literal such as 1e999 into infinity, which would break later
    // comparisons with lock file times.
    return std::isfinite(out) && out >= 0;
}

// All three keys must be present, but start_ticks and pid_ns may be null, which leaves the
// optional empty. A process without start_ticks never matches in same_as.
bool read_process(PyObject* dict, const char* key, Process& out) {
    Ref p = item(dict, key);
    if (!p || !PyDict_CheckExact(p.get()))
        return false;
    Ref pid = item(p.get(), "pid");
    Ref ticks = item(p.get(), "start_ticks");
    Ref ns = item(p.get(), "pid_ns");
    if (!pid || !PyLong_CheckExact(pid.get()) || !ticks || !ns)
        return false;
    int overflow = 0;
    // A value out of range is reported through overflow and sets no exception, so there is nothing
    // to clear.
    out.pid = PyLong_AsLongLongAndOverflow(pid.get(), &overflow);
    if (overflow != 0 || out.pid < 0)
        return false;
    if (ticks.get() != Py_None) {
        if (!PyLong_CheckExact(ticks.get()))
            return false;
        out.start_ticks = PyLong_AsLongLongAndOverflow(ticks.get(), &overflow);
        if (overflow != 0)
            return false;
    }
    if (ns.get() != Py_None) {
        std::string text;
        if (!read_text(p.get(), "pid_ns", text))
            return false;
        out.pid_ns = std::move(text);
    }
    return true;
}

bool read_update(PyObject* obj, Update& u) {
    std::string phase;
    if (!PyDict_CheckExact(obj) || !read_commit(obj, "from", u.from) ||
        !read_commit(obj, "to", u.to) || !read_text(obj, "phase", phase) ||
        !read_text(obj, "by", u.by) || !read_time(obj, "started", u.started) ||
        !read_process(obj, "writer", u.writer))
        return false;
    for (std::size_t i = 0; i < std::size(phase_names); ++i)
        if (phase == phase_names[i]) {
            // The position of the name is the enumerator's value: "cleaning" is found at index 1,
            // which is Phase::cleaning.
            u.phase = static_cast<Phase>(i);
            return u.by == "watcher" || u.by == "rollback";
        }
    return false;
}

bool read_application(PyObject* obj, Application& a) {
    return PyDict_CheckExact(obj) && read_commit(obj, "commit", a.commit) &&
           read_time(obj, "started", a.started) && read_process(obj, "supervisor", a.supervisor);
}

bool read_journal(PyObject* doc, Journal& j) {
    if (!PyDict_CheckExact(doc))
        return false;
    Ref v = item(doc, "version");
    if (!v || !PyLong_CheckExact(v.get()) || PyLong_AsLongLong(v.get()) != version)
        return false;
    Ref update = item(doc, "update");
    Ref application = item(doc, "application");
    // A missing key is refused, while null means that nothing is recorded.
    if (!update || !application)
        return false;
    if (update.get() != Py_None) {
        Update u;
        if (!read_update(update.get(), u))
            return false;
        j.update = std::move(u);
    }
    if (application.get() != Py_None) {
        Application a;
        if (!read_application(application.get(), a))
            return false;
        j.application = std::move(a);
    }
    return true;
}

void put_process(frame::JsonText& t, const Process& p) {
    t.open().key("pid").integer(p.pid).key("start_ticks");
    if (p.start_ticks)
        t.integer(*p.start_ticks);
    else
        t.null();
    t.key("pid_ns");
    if (p.pid_ns)
        t.string(*p.pid_ns);
    else
        t.null();
    t.close();
}

// Must stay in step with the readers above: both top-level keys are written even when empty, as
// null, because read_journal refuses a document that lacks one.
std::string to_json(const Journal& j) {
    frame::JsonText t;
    t.open().key("version").integer(version).key("update");
    if (const std::optional<Update>& u = j.update) {
        t.open().key("from").string(u->from).key("to").string(u->to);
        t.key("phase").string(name_of(u->phase)).key("by").string(u->by);
        t.key("started").number(u->started).key("writer");
        put_process(t, u->writer);
        t.close();
    } else {
        t.null();
    }
    t.key("application");
    if (const std::optional<Application>& a = j.application) {
        t.open().key("commit").string(a->commit).key("started").number(a->started);
        t.key("supervisor");
        put_process(t, a->supervisor);
        t.close();
    } else {
        t.null();
    }
    t.close();
    return t.take() + "\n";
}

// pid_namespace takes no pid, so a parent is recorded with the same namespace value as this
// process itself.
Process named(pid_t pid) {
    Process p;
    p.pid = pid;
    p.start_ticks = status::start_ticks(pid);
    p.pid_ns = status::pid_namespace();
    return p;
}

}  // namespace

std::string_view name_of(Phase phase) {
    return phase_names[static_cast<std::size_t>(phase)];
}

Process Process::self() {
    return named(getpid());
}

// Once the real parent has exited, getppid names the process that adopted this one, so a caller
// should ask early and keep the answer, as LoopJournal::starting does.
Process Process::parent() {
    return named(getppid());
}

status::Presence Process::presence() const {
    return status::presence_of(pid, start_ticks, pid_ns);
}

// The system clock rather than a steady one, because the value is stored, read by later processes
// and set against st_mtim.
double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

JournalFile::JournalFile(const std::string& repo) : path_(repo + "/.git/" + file_name) {
    const std::string lock = repo + "/.git/" + lock_name;
    // Taken before the read and held in lock_ until destruction, so that loading, changing and
    // saving form one step for other writers. The lock needs its own file because save replaces
    // the journal, and a lock on the replaced file would not guard its successor.
    if (const int err = frame::take_file_lock(lock.c_str(), lock_))
        frame::raise_file_error(err, lock);
    frame::RegularFile file;
    {
        frame::WithoutGil released;
        file = frame::read_regular_file(path_.c_str(), max_bytes);
    }
    using Problem = frame::RegularFile::Problem;
    switch (file.problem) {
        case Problem::none:
            break;
        case Problem::cannot_open:
            // No file yet is the ordinary first run: the journal stays empty and unreadable_ stays
            // blank, so nothing is logged.
            if (file.error != ENOENT)
                unreadable_ = file.error == ELOOP
                                  ? frame::refusal(ELOOP)
                                  : std::string("cannot be read: ") + std::strerror(file.error);
            return;
        case Problem::cannot_read:
            unreadable_ = std::string("cannot be read: ") + std::strerror(file.error);
            return;
        case Problem::not_regular:
            unreadable_ = frame::refusal(EINVAL);
            return;
        case Problem::too_large:
            unreadable_ = "is larger than " + std::to_string(max_bytes / 1024) + " KiB";
            return;
    }
    // Nested deeper than a journal ever is: refused before the parser recurses into it.
    const frame::JsonScan scan = frame::scan_json(file.data, "", max_depth);
    Journal parsed;
    bool shaped = false;
    if (scan.valid && scan.object) {
        frame::catch_exception(
            [&] {
                Ref json = frame::import("json");
                Ref bytes = frame::check(PyBytes_FromStringAndSize(
                    file.data.data(), static_cast<Py_ssize_t>(file.data.size())));
                Ref doc = frame::call_method(json.get(), n::loads, bytes.get());
                // Filled into a local first: if the update reads well but the application does
                // not, journal_ still stays empty.
                shaped = read_journal(doc.get(), parsed);
            },
            [&](frame::Error&) { shaped = false; });
    }
    if (!shaped) {
        unreadable_ = "is not an update journal of this version";
        return;
    }
    journal_ = std::move(parsed);
}

void JournalFile::save() {
    // The text is built before the GIL is released, and the block below touches no Python object.
    const std::string data = to_json(journal_);
    int err = 0;
    {
        frame::WithoutGil released;
        err = frame::replace_file(path_.c_str(), data, 0644, frame::Links::refuse);
    }
    // On failure journal_ keeps the change in memory although the file was not reported as
    // replaced.
    if (err != 0)
        frame::raise_file_error(err, path_);
    // The file now holds what this object wrote, so the complaint from loading no longer applies.
    unreadable_.clear();
}

}  // namespace shipwarden::journal
