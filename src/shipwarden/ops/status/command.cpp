// _status(argv): the `shipwarden-status` command. Reads the status document, judges the
// watcher's health, prints it for a person or as JSON, and on request has the running watcher
// check at once. Exit statuses: 0 healthy, 1 unhealthy (or the document cannot be read, or a
// check could not be had), 2 a usage error.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "frame/call.h"
#include "frame/error.h"
#include "frame/fspath.h"
#include "frame/function.h"
#include "frame/text.h"
#include "functions.h"
#include "names.h"
#include "ops/settings.h"
#include "ops/status/status_file.h"

namespace shipwarden {
namespace {
using frame::Ref;

constexpr const char* usage =
    "usage: shipwarden-status [--file PATH] [--json] [--max-intervals N]\n"
    "                         [--max-failures N | --liveness]\n"
    "                         [--check-now [--no-wait] [--timeout SECONDS]]\n";

constexpr const char* help =
    "\n"
    "Shows what the deploy watcher is doing, from its status file "
    "(QUOLVAT_AUTO_DEPLOY_STATUS_FILE,\n"
    "or --file). Exits 0 when the watcher is healthy, 1 when it is not.\n"
    "\n"
    "  --file PATH         the status file to read\n"
    "  --json              print the status and the verdict as JSON\n"
    "  --max-intervals N   unhealthy when the last successful check is older than N intervals\n"
    "                      (each interval widened by the jitter; default 3)\n"
    "  --max-failures N    unhealthy after N failed checks in a row (default 2)\n"
    "  --liveness          judge only whether the watcher keeps checking: unhealthy when its\n"
    "                      last check, successful or not, is older than N intervals\n"
    "  --check-now         have the running watcher check at once, then show the outcome\n"
    "  --no-wait           with --check-now: return once the watcher has been asked\n"
    "  --timeout SECONDS   with --check-now: how long to wait for the check (default 60)\n";

struct Options {
    std::string file;
    bool file_given = false;
    bool json = false;
    bool check_now = false;
    bool wait = true;
    bool liveness = false;
    double timeout = 60;
    double max_intervals = 3;
    long long max_failures = 2;
    bool max_failures_given = false;
};

std::string fs_bytes(PyObject* str) {
    Ref bytes = frame::check(PyUnicode_EncodeFSDefault(str));
    return {PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))};
}

// sys.<stream>.write(text) and flush, through the module's `sys` as it is bound now.
void emit(PyObject* g, PyObject* stream_name, const std::string& text) {
    Ref sys = frame::global(g, n::sys);
    Ref stream = frame::getattr(sys.get(), stream_name);
    Ref str = fs_str(text);
    frame::call_method(stream.get(), n::write, str.get());
    frame::call_method(stream.get(), n::flush);
}

void complain(PyObject* g, const std::string& text) {
    emit(g, n::stderr_, "shipwarden-status: " + text + "\n");
}

bool positive_number(const std::string& text, double& out) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0)
        return false;
    out = v;
    return true;
}

bool whole_number(const std::string& text, long long& out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < 1)
        return false;
    out = v;
    return true;
}

// The options; a usage problem is described in `problem`.
std::optional<Options> parse(PyObject* argv, bool& help_asked, std::string& problem) {
    Options o;
    std::vector<std::string> args;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(argv); ++i) {
        PyObject* item = PyList_GET_ITEM(argv, i);
        if (!PyUnicode_Check(item))
            frame::raise_format(PyExc_TypeError, "argv items must be str, not %.200s",
                                Py_TYPE(item)->tp_name);
        args.push_back(frame::fs_encoded(item));  // as the os functions take a path
    }
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i], value;
        bool has_value = false;
        if (const size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_value = true;
        }
        auto take = [&]() -> bool {
            if (has_value)
                return true;
            if (i + 1 >= args.size()) {
                problem = "option " + a + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        const bool flag = !has_value;
        if (a == "-h" || a == "--help") {
            help_asked = true;
            return o;
        } else if (a == "--json" && flag) {
            o.json = true;
        } else if (a == "--check-now" && flag) {
            o.check_now = true;
        } else if (a == "--liveness" && flag) {
            o.liveness = true;
        } else if (a == "--no-wait" && flag) {
            o.wait = false;
        } else if (a == "--file") {
            if (!take())
                return std::nullopt;
            o.file = value;
            o.file_given = true;
        } else if (a == "--timeout" || a == "--max-intervals") {
            if (!take())
                return std::nullopt;
            if (!positive_number(value, a == "--timeout" ? o.timeout : o.max_intervals)) {
                problem = a + " needs a positive number, not '" + value + "'";
                return std::nullopt;
            }
        } else if (a == "--max-failures") {
            if (!take())
                return std::nullopt;
            if (!whole_number(value, o.max_failures)) {
                problem = a + " needs a whole number of at least 1, not '" + value + "'";
                return std::nullopt;
            }
            o.max_failures_given = true;
        } else {
            problem = "unknown argument '" + args[i] + "'";
            return std::nullopt;
        }
    }
    if (o.liveness && o.max_failures_given) {
        problem = "--liveness does not count failures: leave out --max-failures";
        return std::nullopt;
    }
    if (!o.wait && !o.check_now) {
        problem = "--no-wait goes with --check-now";
        return std::nullopt;
    }
    return o;
}

// The document as read back, with typed accessors that give nothing for a field that is
// missing or of another type than the schema's.
class Doc {
public:
    explicit Doc(Ref d) : d_(std::move(d)) {}
    PyObject* object() const { return d_.get(); }

    PyObject* field(PyObject* in, const char* key) const {
        return PyDict_Check(in) ? PyDict_GetItemString(in, key) : nullptr;  // borrowed
    }
    std::optional<double> number(const char* key, PyObject* in = nullptr) const {
        PyObject* v = field(in ? in : d_.get(), key);
        if (v == nullptr || PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v)))
            return std::nullopt;
        const double x = PyFloat_AsDouble(v);
        if (x == -1 && PyErr_Occurred())
            frame::raise_pending();
        return x;
    }
    std::optional<std::string> text(const char* key, PyObject* in = nullptr) const {
        PyObject* v = field(in ? in : d_.get(), key);
        if (v == nullptr || !PyUnicode_Check(v))
            return std::nullopt;
        return fs_bytes(v);
    }
    // The epoch of a time value: doc[key]["epoch"], or doc[outer][key]["epoch"].
    std::optional<double> time(const char* key, PyObject* in = nullptr) const {
        PyObject* v = field(in ? in : d_.get(), key);
        return v ? number("epoch", v) : std::nullopt;
    }
    bool flag(const char* key) const {
        PyObject* v = field(d_.get(), key);
        return v == Py_True;
    }

private:
    Ref d_;
};

// Reads and parses the status file; nothing, with `problem` set, when it cannot.
std::optional<Doc> read_doc(const std::string& path, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = "cannot read the status file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Ref parsed;
    frame::catch_exception(
        [&] {
            Ref text = frame::check(PyUnicode_Decode(
                data.data(), static_cast<Py_ssize_t>(data.size()), "utf-8", "surrogateescape"));
            Ref json = frame::import("json");
            parsed = frame::call_method(json.get(), n::loads, text.get());
        },
        [&](frame::Error& e) {
            if (!e.matches(PyExc_ValueError))
                throw;
            problem = "the status file " + path + " is not a status document";
        });
    if (!parsed)
        return std::nullopt;
    Doc doc(std::move(parsed));
    if (!PyDict_Check(doc.object()) || doc.number("version") != std::optional<double>(1)) {
        problem = "the status file " + path + " is not a version 1 status document";
        return std::nullopt;
    }
    return doc;
}

std::string duration(double seconds) {
    const long long s = std::llround(std::fabs(seconds));
    char out[48];
    if (s < 60)
        std::snprintf(out, sizeof out, "%llds", s);
    else if (s < 3600)
        std::snprintf(out, sizeof out, "%lldm %llds", s / 60, s % 60);
    else if (s < 86400)
        std::snprintf(out, sizeof out, "%lldh %lldm", s / 3600, s % 3600 / 60);
    else
        std::snprintf(out, sizeof out, "%lldd %lldh", s / 86400, s % 86400 / 3600);
    return out;
}

// Local time as the log lines show it.
std::string local_time(double epoch) {
    const std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    char out[32] = "";
    if (localtime_r(&t, &tm) != nullptr)
        std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
    return out;
}

std::string ago(std::optional<double> when, double now) {
    return when ? duration(now - *when) + " ago" : "never";
}

std::string short_head(const std::optional<std::string>& head) {
    return head ? head->substr(0, 8) : "unknown";
}

struct Health {
    std::vector<std::string> problems;
    double limit = 0;  // seconds a successful check may be old
    bool healthy() const { return problems.empty(); }
};

// Unhealthy when the last successful check (before the first one: the start) is older than
// max_intervals intervals, each widened by the jitter and at least a second; or when
// max_failures checks in a row have failed. For liveness only the watcher's own progress
// counts: its last check, whatever the outcome.
Health judge(const Doc& doc, const Options& o, double now) {
    Health h;
    const double interval = doc.number("interval").value_or(180);
    const double jitter = doc.number("jitter").value_or(0);
    h.limit = o.max_intervals * std::fmax(interval * (1 + jitter), 1);
    const char* what = o.liveness ? "check" : "successful check";
    const std::optional<double> last = doc.time(o.liveness ? "last_check" : "last_success");
    const std::optional<double> since = last ? last : doc.time("started");
    if (!since) {
        h.problems.push_back("the status document has no start time");
    } else if (now - *since > h.limit) {
        h.problems.push_back(
            (last ? std::string("last ") + what + " " + duration(now - *since) + " ago"
                  : std::string("no ") + what + " in the " + duration(now - *since) +
                        " since the start") +
            " (limit " + duration(h.limit) + ")");
    }
    if (o.liveness)
        return h;
    const long long failures = std::llround(doc.number("consecutive_failures").value_or(0));
    if (failures >= o.max_failures) {
        std::string line = std::to_string(failures) + " checks in a row failed";
        PyObject* error = doc.field(doc.object(), "last_error");
        if (auto message = error ? doc.text("message", error) : std::nullopt)
            line += ", the last with: " + *message;
        h.problems.push_back(line);
    }
    return h;
}

std::string describe(const Doc& doc, const Health& h, double now) {
    std::string out = "shipwarden watcher: ";
    if (h.healthy()) {
        out += "healthy\n";
    } else {
        out += "UNHEALTHY\n";
        for (const std::string& p : h.problems)
            out += "  ! " + p + "\n";
    }
    auto row = [&](const char* label, const std::string& value) {
        char head[24];
        std::snprintf(head, sizeof head, "  %-14s", label);
        out += head + value + "\n";
    };
    std::string state = doc.text("state").value_or("unknown");
    if (state == "held_back")
        state = "held back";
    if (auto next = doc.time("next_check")) {
        const double in = *next - now;
        state += in >= 0 ? ", next check in " + duration(in) : ", next check due " + ago(next, now);
        state += " (" + local_time(*next) + ")";
    }
    row("state", state);
    row("repository",
        doc.text("repo").value_or("?") + ", branch " + doc.text("branch").value_or("?"));
    char every[64];
    std::snprintf(every, sizeof every, "every %gs, jitter %g", doc.number("interval").value_or(0),
                  doc.number("jitter").value_or(0));
    row("interval", every);
    std::string watcher = "pid " + std::to_string(std::llround(doc.number("pid").value_or(0)));
    if (auto host = doc.text("host"); host && !host->empty())
        watcher += " on " + *host;
    if (auto started = doc.time("started"))
        watcher += ", up " + duration(now - *started);
    watcher += doc.flag("check_now") ? ", answers check-now" : ", no check-now";
    row("watcher", watcher);
    row("heads", "local " + short_head(doc.text("local_head")) + ", remote " +
                     short_head(doc.text("remote_head")));
    row("last check",
        ago(doc.time("last_check"), now) + ", successful " + ago(doc.time("last_success"), now));
    PyObject* update = doc.field(doc.object(), "last_update");
    if (update != nullptr && PyDict_Check(update)) {
        std::string line =
            short_head(doc.text("from", update)) + " -> " + short_head(doc.text("to", update));
        line += " " + ago(doc.time("at", update), now);
        line += doc.field(update, "restart") == Py_True ? ", restarted" : ", no restart needed";
        row("last update", line);
    } else {
        row("last update", "none since the start");
    }
    const long long failures = std::llround(doc.number("consecutive_failures").value_or(0));
    row("failures", failures == 0 ? "none in a row" : std::to_string(failures) + " in a row");
    PyObject* error = doc.field(doc.object(), "last_error");
    if (error != nullptr && PyDict_Check(error))
        row("last error",
            ago(doc.time("at", error), now) + ": " + doc.text("message", error).value_or(""));
    return out;
}

// {"healthy": ..., "problems": [...], "file": path, "status": the document or null}.
std::string as_json(const std::optional<Doc>& doc, const std::vector<std::string>& problems,
                    const std::string& path) {
    Ref out = frame::new_dict();
    frame::check_status(
        PyDict_SetItemString(out.get(), "healthy", problems.empty() ? Py_True : Py_False));
    Ref list = frame::new_list();
    for (const std::string& p : problems)
        frame::list_append(list.get(), fs_str(p).get());
    frame::check_status(PyDict_SetItemString(out.get(), "problems", list.get()));
    frame::check_status(PyDict_SetItemString(out.get(), "file", fs_str(path).get()));
    frame::check_status(PyDict_SetItemString(out.get(), "status", doc ? doc->object() : Py_None));
    Ref json = frame::import("json");
    Ref dumps = frame::getattr(json.get(), n::dumps);
    Ref kwnames = frame::check(PyTuple_Pack(2, n::indent.get(), n::ensure_ascii.get()));
    Ref two = frame::from_long(2);
    Ref text = frame::call_kw(dumps.get(), {out.get()}, kwnames.get(), {two.get(), Py_False});
    return fs_bytes(text.get()) + "\n";
}

// Prints the verdict on `doc` (or on the failure to read it) and gives the exit status.
int report(PyObject* g, const Options& o, const std::string& path, const std::optional<Doc>& doc,
           const std::string& read_problem) {
    const double now = now_epoch();
    Health h;
    if (doc)
        h = judge(*doc, o, now);
    else
        h.problems.push_back(read_problem);
    if (o.json)
        emit(g, n::stdout_, as_json(doc, h.problems, path));
    else if (doc)
        emit(g, n::stdout_, describe(*doc, h, now));
    else
        emit(g, n::stdout_, "shipwarden watcher: UNHEALTHY\n  ! " + read_problem + "\n");
    return h.healthy() ? 0 : 1;
}

// Whether pid `pid` is the watcher that wrote `doc` to `path`: alive, started when the
// document says its writer started, running as the owner of the file, and the document
// fresh. A stale file or a reused pid must never send the signal elsewhere: SIGUSR1 ends a
// process that does not handle it.
bool is_the_writer(const Doc& doc, const Options& o, const std::string& path, pid_t& pid,
                   std::string& problem) {
    const double now = now_epoch();
    const std::optional<double> pid_value = doc.number("pid");
    const std::optional<double> updated = doc.time("updated");
    if (!pid_value || *pid_value < 2 || *pid_value != std::floor(*pid_value) ||
        *pid_value > 4194304) {
        problem = "the status file names no watcher process";
        return false;
    }
    pid = static_cast<pid_t>(*pid_value);
    if (!doc.flag("check_now")) {
        problem = "the watcher (pid " + std::to_string(pid) + ") does not answer check-now";
        return false;
    }
    if (!updated || now - *updated > judge(doc, o, now).limit) {
        problem = "the status file is stale (written " + ago(updated, now) + ")";
        return false;
    }
    if (::kill(pid, 0) != 0) {
        problem = errno == EPERM ? "not permitted to signal pid " + std::to_string(pid)
                                 : "no process with pid " + std::to_string(pid) + " here";
        return false;
    }
    const std::optional<double> start = doc.number("pid_start");
    if (start && static_cast<double>(process_start_ticks(pid)) != *start) {
        problem = "pid " + std::to_string(pid) + " is not the watcher that wrote the status file";
        return false;
    }
    struct stat file {
    }, proc{};
    if (::stat(path.c_str(), &file) == 0 &&
        ::stat(("/proc/" + std::to_string(pid)).c_str(), &proc) == 0 &&
        file.st_uid != proc.st_uid) {
        problem = "the status file's owner is not the user pid " + std::to_string(pid) + " runs as";
        return false;
    }
    return true;
}

int check_now(PyObject* g, const Options& o, const std::string& path) {
    std::string problem;
    std::optional<Doc> doc = read_doc(path, problem);
    pid_t pid = 0;
    if (!doc || !is_the_writer(*doc, o, path, pid, problem)) {
        complain(g, "no check requested: " + problem);
        return 1;
    }
    const double asked = now_epoch();
    if (::kill(pid, SIGUSR1) != 0) {
        complain(g, "no check requested: " + std::string(std::strerror(errno)));
        return 1;
    }
    if (!o.json)
        emit(g, n::stdout_, "Check requested of the watcher (pid " + std::to_string(pid) + ")\n");
    if (!o.wait)
        return 0;
    // The check has happened once the watcher records one that began after the request and
    // has left it (a restart ends the watcher right after recording it).
    Ref time = frame::global(g, n::time);
    Ref pause = frame::check(PyFloat_FromDouble(0.1));
    while (now_epoch() - asked < o.timeout) {
        frame::call_method(time.get(), n::sleep, pause.get());
        std::string unread;
        std::optional<Doc> now = read_doc(path, unread);
        if (!now)
            continue;  // a reader may meet the file between two writes only as old or new
        const std::string state = now->text("state").value_or("");
        const std::optional<double> last_check = now->time("last_check");
        // The document's times are rounded to the millisecond.
        if (last_check && *last_check + 0.001 >= asked && state != "checking" &&
            state != "updating")
            return report(g, o, path, now, "");
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            complain(g, "the watcher (pid " + std::to_string(pid) + ") ended before it checked");
            return 1;
        }
    }
    complain(g, "the watcher did not check within " + duration(o.timeout));
    return 1;
}

Ref status_impl(frame::Call& c) {
    PyObject* g = c.globals();
    bool help_asked = false;
    std::string problem;
    std::optional<Options> o = parse(c.arg(0), help_asked, problem);
    if (help_asked) {
        emit(g, n::stdout_, std::string(usage) + help);
        return frame::from_long(0);
    }
    if (!o) {
        emit(g, n::stderr_, std::string(usage) + "shipwarden-status: " + problem + "\n");
        return frame::from_long(2);
    }
    std::string path = o->file;
    if (!o->file_given) {
        Ref value = environ_get(g, n::status_file_var);
        if (PyUnicode_Check(value.get()))
            path = frame::fs_encoded(value.get());
    }
    if (path.empty()) {
        const std::string missing =
            "no status file: set QUOLVAT_AUTO_DEPLOY_STATUS_FILE for the watcher, or pass --file";
        if (o->check_now) {
            complain(g, "no check requested: " + missing);
            return frame::from_long(1);
        }
        return frame::from_long(report(g, *o, path, std::nullopt, missing));
    }
    if (o->check_now)
        return frame::from_long(check_now(g, *o, path));
    std::optional<Doc> doc = read_doc(path, problem);
    return frame::from_long(report(g, *o, path, doc, problem));
}

constexpr frame::Param status_params[] = {{"argv", "list[str]", frame::Accept::List}};

}  // namespace

const frame::FunctionSpec status_spec = {
    .name = "_status",
    .qualname = "_status",
    .doc =
        "_status(argv: list[str]) -> int\n\n"
        "The shipwarden-status command: show the watcher's status file, judge its health\n"
        "and optionally have it check at once. Returns the command's exit status.",
    .params = status_params,
    .return_annotation = "int",
    .impl = status_impl,
};

}  // namespace shipwarden
