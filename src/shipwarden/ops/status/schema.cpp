// The status document's names, its JSON text and the checks of a parsed document.
#include "ops/status/schema.h"

#include <cmath>
#include <ctime>

#include "frame/error.h"
#include "frame/json_text.h"
#include "frame/ref.h"

namespace shipwarden::status {
namespace {
using frame::Ref;

// Rounds to the nearest thousandth by scaling up and back: 12.3456 becomes 12346, then 12.346. NaN
// and the infinities pass through unchanged, so a caller that needs a finite value must test for
// it.
double to_ms(double seconds) {
    return std::round(seconds * 1000) / 1000;
}

// {"epoch": seconds to the millisecond, "iso": the same second in UTC, "boot": the boot
// clock's seconds to the millisecond, or null}.
void put_time(frame::JsonText& j, const Time& time) {
    // Rounded before the calendar text is made, so that epoch and iso name the same second: 1.9996
    // becomes 2.0 and iso shows second 2, where the raw value would have given second 1.
    const double ms = to_ms(time.wall);
    char iso[32] = "";
    // The range is tested before the cast because converting a double that time_t cannot hold is
    // undefined. Outside the range iso stays empty, while epoch is still written.
    if (std::isfinite(ms) && ms >= 0 && ms < latest_time) {
        const auto whole = static_cast<std::time_t>(std::floor(ms));
        std::tm utc{};
        if (gmtime_r(&whole, &utc) != nullptr)
            std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &utc);
    }
    j.open().key("epoch").number(ms).key("iso").string(iso).key("boot");
    if (time.boot)
        j.number(to_ms(*time.boot));
    else
        j.null();
    j.close();
}

// A missing time is written as null, so its key is still there; the reader's optional_time accepts
// null but not an absent key.
void put_time(frame::JsonText& j, const std::optional<Time>& time) {
    if (time)
        put_time(j, *time);
    else
        j.null();
}

// Writes only the value. The caller passes the result of j.key(...), which puts the key in front
// of it.
void put_text(frame::JsonText& j, const std::optional<std::string>& text) {
    if (text)
        j.string(*text);
    else
        j.null();
}

// The checks of one parsed object. Each reader gives false, with `problem` set, when the
// key is missing or holds something else than the schema says.
class Fields {
public:
    // Keeps the object as a borrowed pointer, so the caller must hold it for as long as this
    // reader is used. `problem` is shared by reference with nested readers, so a failure deep
    // inside reaches from_python directly, and `prefix` gives it the full path, as in
    // 'last_update.at.epoch' is missing.
    Fields(PyObject* object, std::string prefix, std::string& problem)
        : object_(object), prefix_(std::move(prefix)), problem_(problem) {}

    bool whole(const char* key, long long low, long long high, long long& out) {
        Ref v = get(key);
        if (!v)
            return false;
        if (is_whole(v.get(), low, high, out))
            return true;
        return wrong(key, "a whole number");
    }
    // The key itself must be present; null is accepted and leaves `out` as it was, which is
    // nullopt in a fresh Document.
    bool optional_whole(const char* key, long long low, long long high,
                        std::optional<long long>& out) {
        Ref v = get(key);
        if (!v)
            return false;
        if (v.get() == Py_None)
            return true;
        long long value = 0;
        if (!is_whole(v.get(), low, high, value))
            return wrong(key, "a whole number or null");
        out = value;
        return true;
    }
    // `what` completes the error message, so it should state the same range as `low` and `high`.
    bool number(const char* key, double low, double high, double& out, const char* what) {
        Ref v = get(key);
        if (!v)
            return false;
        if (is_number(v.get(), low, high, out))
            return true;
        return wrong(key, what);
    }
    bool flag(const char* key, bool& out) {
        Ref v = get(key);
        if (!v)
            return false;
        if (!PyBool_Check(v.get()))
            return wrong(key, "true or false");
        out = v.get() == Py_True;
        return true;
    }
    bool text(const char* key, std::string& out) {
        Ref v = get(key);
        if (!v)
            return false;
        if (is_text(v.get(), out))
            return true;
        return wrong(key, "text");
    }
    // With may_be_absent, a missing key counts like null: true is returned and `out` is left
    // alone. This is how documents without the later keys, such as pid_ns or reason, still load.
    bool optional_text(const char* key, std::optional<std::string>& out, bool may_be_absent) {
        Ref v = get(key, may_be_absent);
        // A null reference means the key is missing. When that is allowed, get sets no problem,
        // and since reading stops at the first failure, problem_ is still empty here.
        if (!v)
            return may_be_absent && problem_.empty();
        if (v.get() == Py_None)
            return true;
        std::string value;
        if (!is_text(v.get(), value))
            return wrong(key, "text or null");
        out = std::move(value);
        return true;
    }
    bool time(const char* key, Time& out) {
        Ref v = get(key);
        return v && is_time(key, v.get(), out);
    }
    bool optional_time(const char* key, std::optional<Time>& out) {
        Ref v = get(key);
        if (!v)
            return false;
        if (v.get() == Py_None)
            return true;
        // Filled aside, so that `out` never holds a time of which only the epoch was accepted.
        Time value;
        if (!is_time(key, v.get(), value))
            return false;
        out = value;
        return true;
    }
    // An object or null: `read(Fields&)` reads its members.
    template <class Read>
    bool optional_object(const char* key, Read&& read) {
        Ref v = get(key);
        if (!v)
            return false;
        if (v.get() == Py_None)
            return true;
        if (!PyDict_Check(v.get()))
            return wrong(key, "an object or null");
        // The nested reader borrows the object that `v` owns, which is why `read` runs before this
        // function returns and must not keep the reader.
        Fields inner(v.get(), prefix_ + key + ".", problem_);
        return read(inner);
    }

    // Returns false in every case, so a check can record its message and fail in one return
    // statement.
    bool wrong(const char* key, const char* what) {
        problem_ = "'" + prefix_ + key + "' is not " + what;
        return false;
    }

private:
    // Looks a key up and returns an owned reference, or a null one when the key is absent. Absence
    // is recorded as a problem unless the caller allows it; a key holding None is present and
    // comes back as None.
    Ref get(const char* key, bool may_be_absent = false) {
        PyObject* out = nullptr;
        // The lookup hands out a new reference, which Ref::steal below takes over without adding
        // another. An error inside the lookup is kept apart from an absent key by the status it
        // returns.
        frame::check_status(PyDict_GetItemStringRef(object_, key, &out));
        if (out == nullptr && !may_be_absent)
            problem_ = "'" + prefix_ + key + "' is missing";
        return Ref::steal(out);
    }

    static bool is_whole(PyObject* v, long long low, long long high, long long& out) {
        // Python's bool is a subclass of int, so without the second test JSON's true would be read
        // as 1.
        if (!PyLong_Check(v) || PyBool_Check(v))
            return false;
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(v, &overflow);
        // -1 is both a legal value and the call's error mark; only a pending exception tells them
        // apart.
        if (value == -1 && PyErr_Occurred())
            frame::raise_pending();
        // An int too large for long long, say 2^70, comes back as -1 with overflow set and no
        // exception. The interval's range includes -1, so the range test alone would accept it.
        if (overflow != 0 || value < low || value > high)
            return false;
        out = value;
        return true;
    }

    // A finite number within [low, high]; NaN, the infinities and ints beyond a double's
    // range (json.loads gives all of them) are not.
    static bool is_number(PyObject* v, double low, double high, double& out) {
        if (PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v)))
            return false;
        const double value = PyFloat_AsDouble(v);
        if (value == -1 && PyErr_Occurred()) {
            // An int too large for a double is a fault of the document, so the exception is
            // cleared and the value refused. Other exceptions go on to the caller.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError))
                frame::raise_pending();
            PyErr_Clear();
            return false;
        }
        // NaN compares false with both bounds and would slip through the range test, hence the
        // separate test for finite values.
        if (!std::isfinite(value) || value < low || value > high)
            return false;
        out = value;
        return true;
    }

    // A str whose text the file system's encoding gives back as bytes; a lone surrogate that
    // came from a \ud800 escape has no bytes.
    static bool is_text(PyObject* v, std::string& out) {
        if (!PyUnicode_Check(v))
            return false;
        PyObject* bytes = PyUnicode_EncodeFSDefault(v);
        if (bytes == nullptr) {
            // Only text that cannot be encoded counts as a bad document; the exception is cleared
            // so that none is left pending for later Python calls. Running out of memory, for one,
            // is still raised.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
                frame::raise_pending();
            PyErr_Clear();
            return false;
        }
        Ref owned = Ref::steal(bytes);
        // The size is passed along because the text may contain a NUL, where a plain C string
        // would end.
        out.assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
        return true;
    }

    // `boot` came within version 1: a document without it has none.
    bool is_time(const char* key, PyObject* v, Time& out) {
        if (!PyDict_Check(v))
            return wrong(key, "a time");
        Fields inner(v, prefix_ + key + ".", problem_);
        std::string iso;
        // iso must be present and be text, but its content is neither compared with epoch nor
        // kept: the wall time comes from epoch alone.
        if (!inner.number("epoch", 0, latest_time, out.wall, "a time from 1970 to 9999") ||
            !inner.text("iso", iso))
            return false;
        Ref boot = inner.get("boot", true);
        // Absent and null both leave out.boot empty and count as success: the checks above passed,
        // and this lookup records no problem for a missing key.
        if (!boot || boot.get() == Py_None)
            return problem_.empty();
        double seconds = 0;
        if (!is_number(boot.get(), 0, latest_time, seconds))
            return inner.wrong("boot", "a number of seconds or null");
        out.boot = seconds;
        return true;
    }

    PyObject* object_;
    std::string prefix_;
    std::string& problem_;
};

}  // namespace

void keep_boot_readings_for(Document& d, const std::optional<frame::ClockIdentity>& reader) {
    // Both parts must match, since equal readings from another boot or time namespace mean
    // different moments. The tracker leaves time_ns null when the clock has none, so a null one
    // has to match a reader without one. A document without a boot_id always loses its readings.
    if (reader && d.boot_id && *d.boot_id == reader->boot_id &&
        d.time_ns.value_or("") == reader->time_ns)
        return;
    auto drop = [](std::optional<Time>& t) {
        if (t)
            t->boot.reset();
    };
    // Every Time in Document is covered from here on, including those inside last_update and
    // last_error. A new Time field must be added here too, or its reading would outlive the clock
    // it belongs to.
    d.started.boot.reset();
    d.updated.boot.reset();
    drop(d.last_check);
    drop(d.last_success);
    drop(d.next_check);
    if (d.last_update)
        d.last_update->at.boot.reset();
    if (d.last_error)
        d.last_error->at.boot.reset();
}

// The enumerator's value is the index into state_names, so the two lists in schema.h must keep the
// same order and length.
std::string_view name_of(State state) {
    return state_names[static_cast<std::size_t>(state)];
}

// The match is exact, including case; an unknown name gives nullopt, which from_python turns into
// a problem.
std::optional<State> state_named(std::string_view name) {
    for (std::size_t i = 0; i < state_names.size(); ++i)
        if (state_names[i] == name)
            return static_cast<State>(i);
    return std::nullopt;
}

std::string to_json(const Document& d) {
    frame::JsonText j;
    j.open();
    j.key("version").integer(version);
    j.key("state").string(name_of(d.state));
    j.key("repo").string(d.repo);
    j.key("branch").string(d.branch);
    j.key("interval").integer(d.interval);
    j.key("jitter").number(d.jitter);
    j.key("pid").integer(d.pid);
    j.key("pid_start");
    if (d.pid_start)
        j.integer(*d.pid_start);
    else
        j.null();
    put_text(j.key("pid_ns"), d.pid_ns);
    put_text(j.key("boot_id"), d.boot_id);
    put_text(j.key("time_ns"), d.time_ns);
    j.key("host").string(d.host);
    j.key("check_now").boolean(d.check_now);
    put_time(j.key("started"), d.started);
    put_time(j.key("updated"), d.updated);
    put_text(j.key("local_head"), d.local_head);
    put_text(j.key("remote_head"), d.remote_head);
    put_text(j.key("application_head"), d.application_head);
    put_time(j.key("last_check"), d.last_check);
    put_time(j.key("last_success"), d.last_success);
    j.key("last_update");
    if (d.last_update) {
        j.open().key("from").string(d.last_update->from).key("to").string(d.last_update->to);
        put_time(j.key("at"), d.last_update->at);
        j.key("restart").boolean(d.last_update->restart).close();
    } else {
        j.null();
    }
    j.key("consecutive_failures").integer(d.consecutive_failures);
    j.key("last_error");
    if (d.last_error) {
        j.open().key("message").string(d.last_error->message);
        put_time(j.key("at"), d.last_error->at);
        // Unlike the other optional values, a missing reason leaves its key out instead of writing
        // null. The reader accepts either form.
        if (d.last_error->reason)
            j.key("reason").string(*d.last_error->reason);
        j.close();
    } else {
        j.null();
    }
    put_time(j.key("next_check"), d.next_check);
    j.close();
    return j.take() + "\n";
}

// Checks the version first, then reads the fields in order and stops at the first failure, so
// `problem` describes a single fault. `doc` is set only at the very end, so a caller never sees a
// half-read document.
Parsed from_python(PyObject* parsed) {
    Parsed out;
    Ref ver;
    if (PyDict_Check(parsed)) {
        PyObject* v = nullptr;
        frame::check_status(PyDict_GetItemStringRef(parsed, "version", &v));
        ver = Ref::steal(v);
    }
    long long number = 0;
    int overflow = 0;
    // Anything but a real int leaves number at 0, which is no valid version: "1", 1.0, true, a
    // missing key and a parsed value that is no object all end as other_version.
    if (ver && PyLong_Check(ver.get()) && !PyBool_Check(ver.get()))
        number = PyLong_AsLongLongAndOverflow(ver.get(), &overflow);
    if (number == -1 && PyErr_Occurred())
        frame::raise_pending();
    if (number != version || overflow != 0) {
        out.other_version = true;
        out.problem = "not a version 1 status document";
        return out;
    }

    Document d;
    std::string state_text;
    Fields f(parsed, "", out.problem);
    // 2^62 serves as a bound for values with no natural limit; both it and its negative fit in a
    // long long.
    constexpr long long any = 1LL << 62;
    // Linux's pids stop at 2^22.
    const bool read =
        f.text("state", state_text) && f.text("repo", d.repo) && f.text("branch", d.branch) &&
        f.whole("interval", -any, any, d.interval) &&
        f.number("jitter", 0, 1, d.jitter, "a number from 0 to 1") &&
        f.whole("pid", 1, 1 << 22, d.pid) && f.optional_whole("pid_start", 0, any, d.pid_start) &&
        f.optional_text("pid_ns", d.pid_ns, true) && f.optional_text("boot_id", d.boot_id, true) &&
        f.optional_text("time_ns", d.time_ns, true) && f.text("host", d.host) &&
        f.flag("check_now", d.check_now) && f.time("started", d.started) &&
        f.time("updated", d.updated) && f.optional_text("local_head", d.local_head, false) &&
        f.optional_text("remote_head", d.remote_head, false) &&
        f.optional_text("application_head", d.application_head, true) &&
        f.optional_time("last_check", d.last_check) &&
        f.optional_time("last_success", d.last_success) &&
        f.optional_object("last_update",
                          [&](Fields& u) {
                              // Built aside and moved in only when all four members were read, so
                              // last_update is either complete or empty.
                              Update update;
                              if (!(u.text("from", update.from) && u.text("to", update.to) &&
                                    u.time("at", update.at) && u.flag("restart", update.restart)))
                                  return false;
                              d.last_update = std::move(update);
                              return true;
                          }) &&
        f.whole("consecutive_failures", 0, any, d.consecutive_failures) &&
        f.optional_object("last_error",
                          [&](Fields& e) {
                              LastError error;
                              // The reason may be any text; it is not held to the names the writer
                              // uses.
                              if (!(e.text("message", error.message) && e.time("at", error.at) &&
                                    e.optional_text("reason", error.reason, true)))
                                  return false;
                              d.last_error = std::move(error);
                              return true;
                          }) &&
        f.optional_time("next_check", d.next_check);
    if (!read)
        return out;
    // The name is translated only after all other fields were read, so an unknown state is
    // reported only for a document that is otherwise valid.
    const std::optional<State> state = state_named(state_text);
    if (!state) {
        f.wrong("state", "one of the states of version 1");
        return out;
    }
    d.state = *state;
    out.doc = std::move(d);
    return out;
}

}  // namespace shipwarden::status
