// Reading the settings, from the one table of settings.h.
#include "settings.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/function.h"
#include "frame/socket_address.h"
#include "frame/text.h"
#include "functions.h"

namespace shipwarden {
namespace {
using frame::Ref;

// std::visit over a member, one lambda per member type.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Python's own == decides, so an object's __eq__ has its say and a comparison that raises is
// passed on. The Ref holding the result lives until the whole expression ends, after truthy() has
// read it.
bool equals(PyObject* a, PyObject* b) {
    return frame::truthy(frame::check(PyObject_RichCompare(a, b, Py_EQ)).get());
}

// What refusing a value of `s` logs after "Invalid NAME=<repr>".
std::string invalid_words(const Setting& s) {
    // A row's own words are appended as they stand, so they bring their own leading comma or
    // space. A row that can be refused needs either these words or a fallback: adding a null
    // fallback to a string is undefined.
    if (s.invalid != nullptr)
        return s.invalid;
    return std::string(", using default ") + s.fallback;
}

// One opt-in setting at a time: the environment's value, or an empty Ref when it is unset.
class Reader {
public:
    explicit Reader(PyObject* globals) : globals_(globals) {}

    void read(const Setting& s, Settings& out) {
        // The type of the member pointer picks the parser, and a row without a member is passed
        // over. A new type in Member does not compile until it has a lambda here.
        std::visit(Overloaded{
                       [](std::monostate) {},
                       [&](bool Settings::*m) { out.*m = switched_on(globals_, s); },
                       [&](double Settings::*m) { out.*m = number(s, s.low, s.high); },
                       [&](long long Settings::*m) { out.*m = count(s); },
                       [&](std::string Settings::*m) {
                           // Several kinds share the string type, so the kind decides here. One
                           // without a branch of its own is read as a path, which refuses nothing.
                           out.*m = s.kind == Kind::address ? address(s)
                                    : s.kind == Kind::host  ? host(s)
                                    : s.kind == Kind::user  ? user(s)
                                                            : path(s);
                       },
                       [&](std::vector<std::string> Settings::*m) { out.*m = argv(s); },
                   },
                   s.member);
    }

private:
    // An empty string still counts as set here. The path, command, address, host and user readers
    // drop it quietly, while number() and count() hand it to the parser, which refuses it and so
    // logs a line.
    Ref text(const Setting& s) {
        Ref value = environ_get(globals_, frame::from_utf8(s.name).get());
        if (value.get() == Py_None)
            return {};
        return value;
    }

    // Uses the interpreter's file-system encoding and error handler, so bytes that os.environ
    // could not decode come back as they were. The size is passed along, since a C string would
    // end at the first NUL.
    static std::string fs_bytes(PyObject* str) {
        Ref bytes = frame::check(PyUnicode_EncodeFSDefault(str));
        return {PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))};
    }

    // Does not look at the file system: a path that does not exist is kept without a log line.
    std::string path(const Setting& s) {
        Ref value = text(s);
        if (!value || !frame::truthy(value.get()))
            return {};
        return fs_bytes(value.get());
    }

    // A finite number within [low, high] by float(); anything else logs and keeps the default.
    double number(const Setting& s, double low, double high) {
        Ref value = text(s);
        if (!value)
            return s.value;
        // NaN fails the isfinite() test below, so text that float() refuses takes the same way out
        // as a number out of range.
        double v = NAN;
        frame::catch_exception(
            [&] {
                // float() also accepts "inf" and "nan", which is why the result is tested for
                // being finite. A jitter of "1.5" parses but lies above its high of 1, so it is
                // logged and 0 is kept.
                Ref f = frame::check(PyFloat_FromString(value.get()));
                v = PyFloat_AS_DOUBLE(f.get());
            },
            [&](frame::Error& e) {
                // These two mean a bad value. Other errors, such as running out of memory, say
                // nothing about the setting and travel on.
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
                    throw;
            });
        if (std::isfinite(v) && v >= low && v <= high)
            return v;
        invalid(s, value.get());
        return s.value;
    }

    // A whole number of at least `low` by int(); anything else logs and keeps the default.
    long long count(const Setting& s) {
        const auto fallback = static_cast<long long>(s.value);
        const auto low = static_cast<long long>(s.low);
        Ref value = text(s);
        if (!value)
            return fallback;
        // One below the bound marks a refusal: with a low of 1, v starts at 0 and fails the test
        // at the end unless parsing replaces it.
        long long v = low - 1;
        frame::catch_exception(
            [&] {
                Ref i = frame::check(PyNumber_Long(value.get()));
                int overflow = 0;
                v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
                // On overflow the call returns -1 without raising, which a row with a negative low
                // could take for a real value. Putting the mark back makes "99999999999999999999"
                // fall back like any other bad count.
                if (overflow != 0)
                    v = low - 1;
            },
            [&](frame::Error& e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
                    throw;
            });
        if (v >= low)
            return v;
        invalid(s, value.get());
        return fallback;
    }

    // An argument list split like a shell would, without a shell ever running it.
    std::vector<std::string> argv(const Setting& s) {
        std::vector<std::string> out;
        Ref value = text(s);
        if (!value || !frame::truthy(value.get()))
            return out;
        Ref words;
        frame::catch_exception(
            [&] {
                Ref shlex = frame::import("shlex");
                // Quotes group words as in a shell: sh -c "make test" gives the three words sh, -c
                // and make test. An unclosed quote raises ValueError, which leaves words empty and
                // refuses the whole value.
                words = frame::call_method(shlex.get(), n::split, value.get());
            },
            [&](frame::Error& e) {
                if (!e.matches(PyExc_ValueError))
                    throw;
            });
        if (!words) {
            invalid(s, value.get());
            return out;
        }
        // The list macros check nothing and rely on shlex.split returning a list. A value of
        // blanks gives an empty list, so it means no command and is not logged.
        const Py_ssize_t n = PyList_GET_SIZE(words.get());
        for (Py_ssize_t i = 0; i < n; ++i)
            out.push_back(fs_bytes(PyList_GET_ITEM(words.get(), i)));
        return out;
    }

    // ADDRESS:PORT for a listener; anything else logs and leaves the listener off.
    std::string address(const Setting& s) {
        Ref value = text(s);
        // A value that is not a str is treated as unset, and the type is tested before the UTF-8
        // call that needs it.
        if (!value || !PyUnicode_Check(value.get()) || !frame::truthy(value.get()))
            return {};
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(value.get(), &size);
        if (utf8 == nullptr)
            frame::raise_pending();
        std::string address(utf8, static_cast<size_t>(size));
        // The parsed result serves as a test alone; the setting keeps the text as the operator
        // wrote it.
        if (frame::parse_address(address))
            return address;
        invalid(s, value.get());
        return {};
    }

    // A value as UTF-8, for the kinds that take ASCII or plain text; empty when unset or empty.
    std::optional<std::string> utf8(const Setting& s, Ref& value) {
        // The caller gets the original object back through value, because a refusal logs its repr
        // and not the UTF-8 copy.
        value = text(s);
        if (!value || !PyUnicode_Check(value.get()) || !frame::truthy(value.get()))
            return std::nullopt;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(value.get(), &size);
        if (utf8 == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
                frame::raise_pending();
            // The error has to go before the caller logs, as Python code must not be called with
            // an exception pending.
            PyErr_Clear();  // surrogates: a value no host or user name has
            // A line break stands for text that cannot be encoded. Both callers refuse it, host()
            // through plain_host_name and user() through its search, so the value is logged as
            // invalid; a replacement must be refused by both as well.
            return std::string(1, '\n');
        }
        return std::string(utf8, static_cast<size_t>(size));
    }

    // A code host; anything else logs and keeps the built-in one.
    std::string host(const Setting& s) {
        Ref value;
        const std::optional<std::string> text = utf8(s, value);
        if (!text)
            return {};
        // What is kept is the normalised form, not the text as given: "Forge:443" is stored as
        // "forge".
        if (std::optional<std::string> named = code_host_named(*text))
            return *named;
        invalid(s, value.get());
        return {};
    }

    // A user name: it becomes a line of git's credential protocol, so no line break in it.
    std::string user(const Setting& s) {
        Ref value;
        const std::optional<std::string> text = utf8(s, value);
        if (!text)
            return {};
        // The length of 3 is spelled out because the last character searched for is a NUL, where a
        // view made from the bare literal would stop.
        if (text->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos)
            return *text;
        invalid(s, value.get());
        return {};
    }

    // A jitter of "2" logs: Invalid QUOLVAT_AUTO_DEPLOY_JITTER='2', using default 0. The repr
    // keeps a line break in the value from splitting the log line.
    void invalid(const Setting& s, PyObject* value) {
        frame::Text message;
        message << "Invalid " << s.name << "=";
        message.repr(value);
        message << invalid_words(s);
        log(globals_, message.finish().get());
    }

    // A plain pointer that holds no reference, so the module's globals must outlive the Reader.
    PyObject* globals_;
};

// The module default of a contract setting, as the module holds it now; None without one.
Ref module_default(PyObject* globals, const Setting& s) {
    if (s.module_default == nullptr)
        return frame::none();
    return frame::global(globals, *s.module_default);
}

const char* kind_name(Kind kind) {
    // There is no default case, so a compiler that warns about switches can point out a new Kind
    // without a name. The empty string after it is reached just for a value outside the enum.
    switch (kind) {
        case Kind::on_off:
            return "on_off";
        case Kind::text:
            return "text";
        case Kind::integer:
            return "integer";
        case Kind::secret:
            return "secret";
        case Kind::path:
            return "path";
        case Kind::number:
            return "number";
        case Kind::span:
            return "span";
        case Kind::count:
            return "count";
        case Kind::command:
            return "command";
        case Kind::address:
            return "address";
        case Kind::host:
            return "host";
        case Kind::user:
            return "user";
    }
    return "";
}

// Whether a value of this kind can be refused (and so logs an "Invalid ..." line).
bool refuses(Kind kind) {
    // Kinds are listed by exception, so a new one counts as refusing until it is added here. This
    // has to agree with the readers above, or the table reports words that are not logged.
    return kind != Kind::on_off && kind != Kind::text && kind != Kind::secret && kind != Kind::path;
}

Ref text_or_none(const char* text) {
    return text != nullptr ? frame::from_utf8(text) : frame::none();
}

// A bound as a number object; None where the kind has none.
Ref bound(bool has, double v) {
    return has ? frame::check(PyFloat_FromDouble(v)) : frame::none();
}

Ref row(const Setting& s) {
    // Kind::integer is left out on purpose: int() reads it without bounds, so its low and high are
    // reported as None.
    const bool numeric = s.kind == Kind::number || s.kind == Kind::span || s.kind == Kind::count;
    Ref d = frame::new_dict();
    auto put = [&](const char* key, const Ref& value) {
        frame::dict_set(d.get(), frame::from_utf8(key).get(), value.get());
    };
    put("name", frame::from_utf8(s.name));
    put("kind", frame::from_utf8(kind_name(s.kind)));
    put("default", text_or_none(s.fallback));
    put("low", bound(numeric, s.low));
    // count() tests no upper bound, so None is reported instead of the row's unused 0.
    put("high", bound(numeric && s.kind != Kind::count, s.high));
    put("invalid", refuses(s.kind) ? frame::from_utf8(invalid_words(s).c_str()) : frame::none());
    put("docs", text_or_none(s.docs));
    // A row without a member is one that read_settings() does not store, which is what marks the
    // contract's settings.
    put("contract",
        Ref::borrow(std::holds_alternative<std::monostate>(s.member) ? Py_True : Py_False));
    return d;
}

// Builds fresh dicts on each call, so a caller that changes one does not alter the table. The
// contract's rows come first, then the opt-in rows in reading order.
Ref settings_impl(frame::Call&) {
    Ref rows = frame::new_list();
    for (const Setting* s : contract)
        frame::list_append(rows.get(), row(*s).get());
    for (const Setting& s : opt_in)
        frame::list_append(rows.get(), row(s).get());
    return frame::check(PyList_AsTuple(rows.get()));
}

// ASCII letters, digits, "." and "-": a host name as a URL or git's credential request
// writes it.
bool plain_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253)
        return false;
    // The ranges are written out so that the locale has no say in what counts as a letter.
    for (const char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-'))
            return false;
    return true;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

}  // namespace

std::optional<std::string> code_host_named(std::string_view text) {
    const std::size_t colon = text.find(':');
    // Without a colon, find() gives npos and substr() takes the whole text as the host.
    const std::string_view host = text.substr(0, colon);
    // The order matters: plain_host_name refuses an empty host, and front() on an empty view is
    // undefined.
    if (!plain_host_name(host) || host.front() == '.' || host.front() == '-')
        return std::nullopt;
    std::string out = lower_ascii(host);
    if (colon == std::string_view::npos)
        return out;
    const std::string_view port = text.substr(colon + 1);
    // Five digits at most keep the sum below 100000, so it cannot overflow. Refusing a leading
    // zero leaves one spelling for each port, which matters because the port's text is appended as
    // written.
    if (port.empty() || port.size() > 5 || port.front() == '0')
        return std::nullopt;
    long value = 0;
    for (const char c : port) {
        // This also refuses a second colon, since everything after the first one is taken as the
        // port.
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return std::nullopt;
    // "Forge:8443" becomes "forge:8443", while "Forge:443" becomes "forge".
    if (value != 443) {
        out += ':';
        out.append(port);
    }
    return out;
}

// The rows set the members, so a bool or number member without a row would stay uninitialised.
// Strings and lists start empty even where the row has a fallback: git_user is empty by default,
// and "x-access-token" is the text shown for it.
Settings::Settings() {
    for (const Setting& s : opt_in)
        std::visit(Overloaded{
                       [](std::monostate) {},
                       [&](bool Settings::*m) { this->*m = false; },
                       [&](double Settings::*m) { this->*m = s.value; },
                       [&](long long Settings::*m) { this->*m = static_cast<long long>(s.value); },
                       [&](std::string Settings::*m) { (this->*m).clear(); },
                       [&](std::vector<std::string> Settings::*m) { (this->*m).clear(); },
                   },
                   s.member);
}

bool switched_on(PyObject* globals, const Setting& s) {
    Ref value = environ_get(globals, frame::from_utf8(s.name).get());
    // An unset variable gives None, which is not equal to "1", so it reads as off. So do "true"
    // and " 1", without a log line.
    return equals(value.get(), n::one);
}

Ref text_value(PyObject* globals, const Setting& s) {
    Ref key = frame::from_utf8(s.name);
    // A row without a module default passes none on, so an unset token comes back as None.
    if (s.module_default == nullptr)
        return environ_get(globals, key.get());
    return environ_get(globals, key.get(), module_default(globals, s).get());
}

Ref integer_value(PyObject* globals, const Setting& s) {
    Ref key = frame::from_utf8(s.name);
    // The default is turned into text so that it takes the same int() step as a value from the
    // environment: 180 becomes "180" and then 180 again.
    Ref text =
        environ_get(globals, key.get(), frame::str_of(module_default(globals, s).get()).get());
    Ref value;
    frame::catch_exception([&] { value = frame::check(PyNumber_Long(text.get())); },
                           [&](frame::Error& e) {
                               // Narrower than the opt-in readers: a TypeError is not caught here
                               // and reaches the caller.
                               if (!e.matches(PyExc_ValueError))
                                   throw;
                               // The fallback is the module's object itself, not passed through
                               // int(). For "3m" the line is logged and the default returned,
                               // while "-5" is accepted because no bound is tested.
                               value = module_default(globals, s);
                               frame::Text message;
                               message << "Invalid " << s.name << "=";
                               message.repr(text.get());
                               message << ", using default " << value;
                               log(globals, message.finish().get());
                           });
    return value;
}

Settings read_settings(PyObject* globals) {
    Reader r(globals);
    // Starts with the defaults, then each row overwrites its member in table order, which is also
    // the order of the log lines. An error that a reader does not catch leaves from here without a
    // partly filled result.
    Settings out;
    for (const Setting& s : opt_in)
        r.read(s, out);
    return out;
}

// Takes no parameters because settings_impl reports the constant tables and does not read the
// environment, so its answer is the same whatever variables are set.
const frame::FunctionSpec settings_spec = {
    .name = "_settings",
    .qualname = "_settings",
    .doc =
        "_settings() -> tuple[dict, ...]\n\n"
        "Every setting of the watcher as its table declares it: name, kind, default, bounds,\n"
        "what a refused value logs after \"Invalid NAME=<value>\", and where the docs explain it.",
    .params = {},
    .return_annotation = "tuple[dict, ...]",
    .impl = settings_impl,
};

}  // namespace shipwarden
