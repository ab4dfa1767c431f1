// The private functions behind the `shipwarden-status` command (scripts/shipwarden-status.py,
// which parses the options, prints and signals): reading a status file, the health verdict,
// the text for a person, and what check-now needs to tell the watcher's process apart.
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "calls.h"
#include "frame/call.h"
#include "frame/clock.h"
#include "frame/error.h"
#include "frame/fspath.h"
#include "frame/function.h"
#include "frame/text.h"
#include "functions.h"
#include "names.h"
#include "ops/status/health.h"
#include "ops/status/process.h"
#include "ops/status/reader.h"
#include "ops/status/schema.h"

namespace shipwarden {
namespace {
using frame::Ref;
using status::Document;

// Local time as the log lines show it.
std::string local_time(double epoch) {
    const auto t = static_cast<std::time_t>(epoch);  // a checked time: within time_t
    // If the conversion fails, out stays an empty string and the caller prints nothing between its
    // brackets.
    std::tm tm{};
    char out[32] = "";
    if (localtime_r(&t, &tm) != nullptr)
        std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
    return out;
}

using status::Time;

// Positive for a time before now, negative for one still ahead: a next check due in 30 seconds has
// age -30.
double age(const Time& when, const Time& now) {
    return frame::seconds_between(when, now);
}

std::string ago(const std::optional<Time>& when, const Time& now) {
    return when ? status::duration(age(*when, now)) + " ago" : "never";
}

// substr clamps the length, so a head of fewer than 8 characters is shown whole.
std::string short_head(const std::optional<std::string>& head) {
    return head ? head->substr(0, 8) : "unknown";
}

// Writes the verdict line, one line per problem, then a row per topic. It judges nothing itself:
// the headline depends solely on whether problems is empty, so the caller must pass the problems
// found for this same document.
std::string describe(const Document& doc, const std::vector<std::string>& problems,
                     const Time& now) {
    std::string out = "shipwarden watcher: ";
    if (problems.empty()) {
        out += "healthy\n";
    } else {
        out += "UNHEALTHY\n";
        for (const std::string& p : problems)
            out += "  ! " + p + "\n";
    }
    auto row = [&](const char* label, const std::string& value) {
        // Two blanks, the label padded to 14 and the final NUL take 17 of the 24 bytes. Values
        // line up as long as no label is longer than 14 characters; snprintf would cut one beyond
        // 21.
        char head[24];
        std::snprintf(head, sizeof head, "  %-14s", label);
        out += head + value + "\n";
    };
    std::string state(status::name_of(doc.state));
    // This state is shown in plain words instead of the name the schema gives it.
    if (doc.state == status::State::held_back)
        state = "held back";
    if (doc.next_check) {
        // Turns the age round into seconds still to go. With the check 30 seconds ahead, in is 30
        // and the row reads "next check in 30s"; 12 seconds past it, in is -12 and the row reads
        // "next check due 12s ago". The sign must be tested here because duration() drops it.
        const double in = -age(*doc.next_check, now);
        state += in >= 0 ? ", next check in " + status::duration(in)
                         : ", next check due " + ago(doc.next_check, now);
        // On this clock, whatever the writer's said then.
        state += " (" + local_time(now.wall + in) + ")";
    }
    row("state", state);
    row("repository", doc.repo + ", branch " + doc.branch);
    char every[96];
    // %g takes a double, hence the cast of the interval. It also drops trailing zeros: 300 and 0.1
    // give "every 300s, jitter 0.1".
    std::snprintf(every, sizeof every, "every %gs, jitter %g", static_cast<double>(doc.interval),
                  doc.jitter);
    row("interval", every);
    std::string watcher = "pid " + std::to_string(doc.pid);
    if (!doc.host.empty())
        watcher += " on " + doc.host;
    watcher += ", up " + status::duration(age(doc.started, now));
    watcher += doc.check_now ? ", answers check-now" : ", no check-now";
    row("watcher", watcher);
    row("heads", "local " + short_head(doc.local_head) + ", remote " + short_head(doc.remote_head) +
                     (doc.application_head ? ", application " + short_head(doc.application_head)
                                           : std::string()));
    row("last check", ago(doc.last_check, now) + ", successful " + ago(doc.last_success, now));
    // Before the first update there is no value, and the row says so instead of disappearing,
    // unlike the last error further down, whose row is left out.
    if (const auto& u = doc.last_update) {
        row("last update", short_head(u->from) + " -> " + short_head(u->to) + " " +
                               ago(u->at, now) +
                               (u->restart ? ", restarted" : ", no restart needed"));
    } else {
        row("last update", "none since the start");
    }
    row("failures", doc.consecutive_failures == 0
                        ? "none in a row"
                        : std::to_string(doc.consecutive_failures) + " in a row");
    if (const auto& e = doc.last_error)
        row("last error", ago(e->at, now) + (e->reason ? " (" + *e->reason + ")" : std::string()) +
                              ": " + e->message);
    return out;
}

// The bytes of a str in the file system encoding, where surrogate escapes turn back into the raw
// bytes they stand for. The length is passed along, so an embedded NUL does not end the string
// early, and the copy is made while the bytes object is still held.
std::string fs_bytes(PyObject* str) {
    Ref bytes = frame::check(PyUnicode_EncodeFSDefault(str));
    return {PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))};
}

// Takes an int or a float. A bool is an int subclass in Python and would pass as 0 or 1, so it is
// refused first.
double as_double(PyObject* value, const char* name) {
    if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value)))
        frame::raise_format(PyExc_TypeError, "%s must be a number, not %.200s", name,
                            Py_TYPE(value)->tp_name);
    // -1 is both a valid value and the error mark, so only a pending exception tells them apart.
    // An int too large for a double ends up here as an OverflowError.
    const double v = PyFloat_AsDouble(value);
    if (v == -1 && PyErr_Occurred())
        frame::raise_pending();
    return v;
}

// The document a parsed status file holds, as this reader takes its times; ValueError with
// the reason when it holds none.
Document document_of(PyObject* parsed) {
    status::Parsed checked = status::from_python(parsed);
    // The reason goes in as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    if (!checked.doc)
        frame::raise_format(PyExc_ValueError, "%s", checked.problem.c_str());
    // Has to happen before an age is taken: boot clock readings compare only within the boot they
    // were made in, and without them ages fall back to the wall clock.
    status::keep_boot_readings_for(*checked.doc, frame::clock_identity());
    return std::move(*checked.doc);
}

// `now` as given (on the wall clock alone), or this reader's clocks'.
Time now_or(PyObject* now) {
    // Leaving the boot reading empty is what forces the wall clock: an age uses the boot clock
    // only where both times have a reading.
    if (now != Py_None)
        return Time{as_double(now, "now"), {}};
    Time t{frame::wall_clock(), {}};
    // Without an identity for this boot, a boot reading could not be matched to the document's, so
    // none is taken.
    if (frame::clock_identity())
        t.boot = frame::boot_clock();
    return t;
}

Ref str_list(const std::vector<std::string>& items) {
    Ref list = frame::new_list();
    for (const std::string& item : items)
        frame::list_append(list.get(), fs_str(item).get());
    return list;
}

// A file that cannot be read or is no valid document is a result, not an exception: the problem
// comes back in the second place and the other two are None. The "O" format takes its own
// references, so the temporaries may go at the end of the statement.
Ref read_impl(frame::Call& c) {
    Ref path = frame::fspath(c.arg(0));
    status::Reading r = status::read_status_file(frame::fs_encoded(path.get()));
    if (!r.doc)
        return frame::check(Py_BuildValue("(OOO)", Py_None, fs_str(r.problem).get(), Py_None));
    Ref owner = frame::check(PyLong_FromUnsignedLong(r.owner));
    return frame::check(Py_BuildValue("(OOO)", r.parsed.get(), Py_None, owner.get()));
}

Ref verdict_impl(frame::Call& c) {
    const Document doc = document_of(c.arg(0));
    status::Rules rules;
    rules.liveness = frame::truthy(c.arg(1));
    rules.max_intervals = as_double(c.arg(2), "max_intervals");
    // Written as a negated comparison so that NaN fails too. Infinity is refused because no age
    // could ever exceed the limit it gives.
    if (!(rules.max_intervals > 0) || !std::isfinite(rules.max_intervals))
        frame::raise(PyExc_ValueError, "max_intervals must be a positive number");
    int overflow = 0;
    // An int out of range sets overflow to 1 or -1 and returns -1 without an exception, so the
    // error test that follows catches real failures and the sign is handled after it.
    rules.max_failures = PyLong_AsLongLongAndOverflow(c.arg(3), &overflow);
    if (rules.max_failures == -1 && PyErr_Occurred())
        frame::raise_pending();
    if (overflow > 0)
        rules.max_failures = LLONG_MAX;  // more than any count can reach
    if (overflow < 0 || rules.max_failures < 1)
        frame::raise(PyExc_ValueError, "max_failures must be a whole number of at least 1");
    // The limit comes back with the problems: an interval of 300 seconds with jitter 0.1 and
    // max_intervals 3 gives 3 * 330 = 990 seconds. Presence is looked up live even when the caller
    // gives its own now.
    const status::Verdict v = status::judge(doc, rules, now_or(c.arg(4)), status::presence_of(doc));
    Ref limit = frame::check(PyFloat_FromDouble(v.limit));
    return frame::check(Py_BuildValue("(OO)", str_list(v.problems).get(), limit.get()));
}

// Reads the clocks anew unless now is given, so ages in the rows can differ slightly from those in
// problems judged a moment earlier.
Ref describe_impl(frame::Call& c) {
    const Document doc = document_of(c.arg(0));
    std::vector<std::string> problems;
    PyObject* list = c.arg(1);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyUnicode_Check(item))
            frame::raise_format(PyExc_TypeError, "problems must be str, not %.200s",
                                Py_TYPE(item)->tp_name);
        problems.push_back(fs_bytes(item));
    }
    return fs_str(describe(doc, problems, now_or(c.arg(2))));
}

// Rounds to whole seconds before choosing units, so 3599.6 becomes 3600 and reads "1h 0m", not
// "59m 60s".
Ref duration_impl(frame::Call& c) {
    return fs_str(status::duration(as_double(c.arg(0), "seconds")));
}

// The descriptor stays the caller's: the stat file is opened relative to it and only that new
// descriptor is closed. A plain -1 passes the error test, fails to open and gives None.
Ref start_ticks_impl(frame::Call& c) {
    const int fd = PyLong_AsInt(c.arg(0));
    if (fd == -1 && PyErr_Occurred())
        frame::raise_pending();
    const std::optional<long long> ticks = status::start_ticks_at(fd);
    return ticks ? frame::from_long(*ticks) : frame::none();
}

// The schema's shape from its one definition: every key of a version 1 document, as the
// writer writes a document it knows nothing about yet.
Ref age_impl(frame::Call& c) {
    const Document doc = document_of(c.arg(0));
    // A lambda so that each key can yield its time directly, null ones included. An unknown key
    // raises ValueError, which keeps it apart from a known time that is null and gives None.
    const std::optional<Time> when = [&]() -> std::optional<Time> {
        PyObject* key = c.arg(1);
        if (!PyUnicode_Check(key))
            frame::raise_format(PyExc_TypeError, "key must be str, not %.200s",
                                Py_TYPE(key)->tp_name);
        if (PyUnicode_EqualToUTF8(key, "started"))
            return doc.started;
        if (PyUnicode_EqualToUTF8(key, "updated"))
            return doc.updated;
        if (PyUnicode_EqualToUTF8(key, "last_check"))
            return doc.last_check;
        if (PyUnicode_EqualToUTF8(key, "last_success"))
            return doc.last_success;
        if (PyUnicode_EqualToUTF8(key, "next_check"))
            return doc.next_check;
        frame::raise_format(PyExc_ValueError, "%R is not a time of the status document", key);
    }();
    if (!when)
        return frame::none();
    // Not clamped: a next check 30 seconds ahead gives -30.0.
    return frame::check(PyFloat_FromDouble(age(*when, now_or(Py_None))));
}

// Goes through the writer's own JSON and back, so the dict has the keys and types a parsed status
// file would have, with None for null, and a key added to the writer appears here by itself.
Ref template_impl(frame::Call&) {
    const std::string text = status::to_json(Document{});
    Ref str = frame::check(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
    Ref json = frame::import("json");
    return frame::call_method(json.get(), n::loads, str.get());
}

constexpr frame::Param read_params[] = {{"path", "str"}};
// The order is the contract: verdict_impl fetches these by position, 0 to 4. It overwrites every
// field of Rules, so the defaults that apply to Python callers are these, not the ones in the
// struct.
constexpr frame::Param verdict_params[] = {
    {"document", "dict", frame::Accept::Dict},
    {"liveness", "bool", frame::Accept::Any, frame::default_int(0)},
    {"max_intervals", "float", frame::Accept::Any, frame::default_int(3)},
    {"max_failures", "int", frame::Accept::Int, frame::default_int(2)},
    {"now", "float | None", frame::Accept::Any, frame::default_none},
};
// describe_impl walks problems with unchecked list macros and so relies on Accept::List here; the
// items are checked one by one there.
constexpr frame::Param describe_params[] = {
    {"document", "dict", frame::Accept::Dict},
    {"problems", "list[str]", frame::Accept::List},
    {"now", "float | None", frame::Accept::Any, frame::default_none},
};
constexpr frame::Param duration_params[] = {{"seconds", "float"}};
// key has no Accept restriction, so age_impl tests its type itself.
constexpr frame::Param age_params[] = {
    {"document", "dict", frame::Accept::Dict},
    {"key", "str"},
};
constexpr frame::Param start_ticks_params[] = {{"dir_fd", "int", frame::Accept::Int}};

}  // namespace

const frame::FunctionSpec status_read_spec = {
    .name = "_status_read",
    .qualname = "_status_read",
    .doc =
        "_status_read(path: str) -> tuple\n\n"
        "Read a status file: (document, None, owner uid) for a valid status document,\n"
        "(None, problem, None) otherwise. A link is not followed, a FIFO never waited on.",
    .params = read_params,
    .return_annotation = "tuple",
    .impl = read_impl,
};

// The signature in the doc text is written by hand: a default changed in verdict_params has to be
// changed here as well.
const frame::FunctionSpec status_verdict_spec = {
    .name = "_status_verdict",
    .qualname = "_status_verdict",
    .doc =
        "_status_verdict(document: dict, liveness: bool = 0, max_intervals: float = 3,\n"
        "                max_failures: int = 2, now: float | None = None) -> tuple\n\n"
        "The health rules: (problems, limit in seconds); no problems means healthy.\n"
        "Ages come from the boot clock where the document's is this reader's; a `now`\n"
        "given (wall-clock seconds) judges on the wall clock alone.",
    .params = verdict_params,
    .return_annotation = "tuple",
    .impl = verdict_impl,
};

const frame::FunctionSpec status_describe_spec = {
    .name = "_status_describe",
    .qualname = "_status_describe",
    .doc =
        "_status_describe(document: dict, problems: list[str], now: float | None = None)"
        " -> str\n\nThe status and the verdict for a person, as shipwarden-status prints it\n"
        "(ages as _status_verdict takes them).",
    .params = describe_params,
    .return_annotation = "str",
    .impl = describe_impl,
};

const frame::FunctionSpec status_duration_spec = {
    .name = "_status_duration",
    .qualname = "_status_duration",
    .doc = "_status_duration(seconds: float) -> str\n\nA span as the status command shows it.",
    .params = duration_params,
    .return_annotation = "str",
    .impl = duration_impl,
};

const frame::FunctionSpec status_age_spec = {
    .name = "_status_age",
    .qualname = "_status_age",
    .doc =
        "_status_age(document: dict, key: str) -> float | None\n\n"
        "Seconds since the document's time `key` (started, updated, last_check,\n"
        "last_success, next_check), on the boot clock where the document's is this\n"
        "reader's, else on the wall clock; None where that time is null.",
    .params = age_params,
    .return_annotation = "float | None",
    .impl = age_impl,
};

const frame::FunctionSpec status_start_ticks_spec = {
    .name = "_status_start_ticks",
    .qualname = "_status_start_ticks",
    .doc =
        "_status_start_ticks(dir_fd: int) -> int | None\n\n"
        "The start time in clock ticks after boot of the live process whose /proc\n"
        "directory is open as dir_fd; None when it has ended or cannot be read.",
    .params = start_ticks_params,
    .return_annotation = "int | None",
    .impl = start_ticks_impl,
};

const frame::FunctionSpec status_template_spec = {
    .name = "_status_template",
    .qualname = "_status_template",
    .doc =
        "_status_template() -> dict\n\n"
        "A version 1 status document with every key, of a watcher nothing is known of.",
    .params = {},
    .return_annotation = "dict",
    .impl = template_impl,
};

}  // namespace shipwarden
