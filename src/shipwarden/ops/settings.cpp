// Reading the opt-in settings.
#include "ops/settings.h"

#include <cmath>

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/socket_address.h"
#include "frame/text.h"
#include "names.h"

namespace shipwarden {
namespace {
using frame::Ref;

// One setting: the environment's value, or an empty Ref when it is unset.
class Reader {
public:
    explicit Reader(PyObject* globals) : globals_(globals) {}

    Ref text(const char* name) {
        // A variable set to the empty string still comes back as a value here, so each caller
        // decides for itself what empty means.
        Ref value = environ_get(globals_, frame::from_utf8(name).get());
        if (value.get() == Py_None)
            return {};
        return value;
    }

    // Exactly "1" switches a part on, as for QUOLVAT_AUTO_DEPLOY_DISABLE.
    bool flag(const char* name) {
        Ref value = text(name);
        // The type check comes first because the comparison needs a str. Values such as "true",
        // "01" or "1 " leave the part off, and nothing is logged.
        return value && PyUnicode_Check(value.get()) && PyUnicode_EqualToUTF8(value.get(), "1");
    }

    std::string path(const char* name) {
        Ref value = text(name);
        // Empty counts as unset, without a log line.
        if (!value || !frame::truthy(value.get()))
            return {};
        // The filesystem encoding restores the bytes the environment held, even where they are not
        // valid UTF-8. The path is neither opened nor checked here.
        Ref bytes = frame::check(PyUnicode_EncodeFSDefault(value.get()));
        return {PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))};
    }

    // A finite number within [low, high] by float(); anything else logs and keeps `fallback`.
    double number(const char* name, double fallback, const char* fallback_text, double low,
                  double high) {
        Ref value = text(name);
        if (!value)
            return fallback;
        double v = NAN;
        frame::catch_exception(
            [&] {
                Ref f = frame::check(PyFloat_FromString(value.get()));
                v = PyFloat_AS_DOUBLE(f.get());
            },
            [&](frame::Error& e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
                    throw;
            });
        if (std::isfinite(v) && v >= low && v <= high)
            return v;
        invalid(name, value.get(), fallback_text);
        return fallback;
    }

    // A span of time of at least min_span_s: a shorter one would not shorten it but switch
    // its feature off (a settle time that every start outlasts, a window that no three
    // starts fit in) or make it refuse everything (a time-out that no command can meet:
    // 1e-9 failed every commit).
    double span(const char* name, double fallback, const char* fallback_text, double high) {
        return number(name, fallback, fallback_text, min_span_s, high);
    }

    // A whole number of at least `low` by int(); anything else logs and keeps `fallback`.
    long long count(const char* name, long long fallback, long long low) {
        Ref value = text(name);
        if (!value)
            return fallback;
        // One below the limit marks "no valid number", so a failed parse fails the test at the
        // end. For this, low must be above the smallest long long.
        long long v = low - 1;
        frame::catch_exception(
            [&] {
                Ref i = frame::check(PyNumber_Long(value.get()));
                int overflow = 0;
                v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
                // On overflow the call returns -1 without raising, which a negative low could let
                // through, so the marker is put back. "99999999999999999999" thus logs and keeps
                // the fallback.
                if (overflow != 0)
                    v = low - 1;
            },
            [&](frame::Error& e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
                    throw;
            });
        if (v >= low)
            return v;
        frame::Text fallback_text;
        fallback_text.decimal(fallback);
        invalid(name, value.get(), fallback_text.finish());
        return fallback;
    }

    // An argument list split like a shell would, without a shell ever running it.
    std::vector<std::string> argv(const char* name) {
        std::vector<std::string> out;
        Ref value = text(name);
        if (!value || !frame::truthy(value.get()))
            return out;
        Ref words;
        frame::catch_exception(
            [&] {
                Ref shlex = frame::import("shlex");
                // Quotes group words: sh -c "make test" gives three. An unclosed quote raises
                // ValueError and leaves words empty; a value of blanks alone gives an empty list
                // and no log line.
                words = frame::call_method(shlex.get(), n::split, value.get());
            },
            [&](frame::Error& e) {
                if (!e.matches(PyExc_ValueError))
                    throw;
            });
        if (!words) {
            invalid(name, value.get(), "no command");
            return out;
        }
        const Py_ssize_t n = PyList_GET_SIZE(words.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Words are kept as filesystem bytes, which run_verify_command turns back into str for
            // the argument list.
            Ref bytes = frame::check(PyUnicode_EncodeFSDefault(PyList_GET_ITEM(words.get(), i)));
            out.emplace_back(PyBytes_AS_STRING(bytes.get()),
                             static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
        }
        return out;
    }

    // ADDRESS:PORT for a listener; anything else logs and leaves the listener off.
    std::string address(const char* name) {
        Ref value = text(name);
        if (!value || !PyUnicode_Check(value.get()) || !frame::truthy(value.get()))
            return {};
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(value.get(), &size);
        if (utf8 == nullptr)
            frame::raise_pending();
        std::string address(utf8, static_cast<size_t>(size));
        if (frame::parse_address(address))
            return address;
        frame::Text message;
        message << "Invalid " << name << "=";
        message.repr(value.get());
        message << " (expected ADDRESS:PORT, for example 127.0.0.1:9420), no HTTP listener";
        log(globals_, message.finish().get());
        return {};
    }

private:
    template <class Default>
    void invalid(const char* name, PyObject* value, const Default& fallback) {
        frame::Text message;
        message << "Invalid " << name << "=";
        // The repr makes blanks visible and escapes line breaks, so the message stays on one line.
        message.repr(value);
        message << ", using default " << fallback;
        log(globals_, message.finish().get());
    }

    // Borrowed: the reader takes no reference, so the dict must outlive it.
    PyObject* globals_;
};

}  // namespace

Settings read_settings(PyObject* globals) {
    Reader r(globals);
    Settings s;
    s.verify = r.flag("QUOLVAT_AUTO_DEPLOY_VERIFY");
    // Read whether or not the verify flag is on, so a malformed command is logged either way.
    s.verify_command = r.argv("QUOLVAT_AUTO_DEPLOY_VERIFY_COMMAND");
    s.verify_timeout_s = r.span("QUOLVAT_AUTO_DEPLOY_VERIFY_TIMEOUT_S", 300, "300", 1e9);
    s.rollback = r.flag("QUOLVAT_AUTO_DEPLOY_ROLLBACK");
    s.rollback_settle_s = r.span("QUOLVAT_AUTO_DEPLOY_ROLLBACK_SETTLE_S", 60, "60", 1e9);
    // At least one start is required: "0" logs and gives 3.
    s.rollback_starts = r.count("QUOLVAT_AUTO_DEPLOY_ROLLBACK_STARTS", 3, 1);
    s.rollback_window_s = r.span("QUOLVAT_AUTO_DEPLOY_ROLLBACK_WINDOW_S", 300, "300", 1e9);
    s.self_heal = r.flag("QUOLVAT_AUTO_DEPLOY_SELF_HEAL");
    s.status_file = r.path("QUOLVAT_AUTO_DEPLOY_STATUS_FILE");
    s.jitter = r.number("QUOLVAT_AUTO_DEPLOY_JITTER", 0, "0", 0, 1);
    s.token_file = r.path("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE");
    s.http = r.address("QUOLVAT_AUTO_DEPLOY_HTTP");
    s.webhook_secret_file = r.path("QUOLVAT_AUTO_DEPLOY_WEBHOOK_SECRET_FILE");
    return s;
}

}  // namespace shipwarden
