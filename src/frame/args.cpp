// Argument binding: positional then keyword, defaults, and the parameter checks.
#include "args.h"

#include "error.h"

namespace frame {
namespace {

// Turns a vectorcall into the fixed argument array an implementation reads. bind_and_run fills a
// Call in stages: positional values, then keywords, then defaults for slots still null, and last
// the type checks, so defaults are checked like passed values. A null slot means "not bound yet"
// throughout, which is how duplicates and missing arguments are found. Failures leave as thrown
// errors with a Python TypeError behind them, so the implementation runs only after the binding
// and the selected checks succeed.
std::size_t required_count(const FunctionSpec& spec) {
    std::size_t n = 0;
    for (const Param& p : spec.params)
        n += p.default_value.kind == Default::Kind::Required;
    return n;
}

// The limits come from the spec's Default kinds, while binding reads the target's defaults tuple;
// the two must agree for the message to be true. With three parameters, one of them defaulted,
// four arguments give "at most 3" and one gives "at least 2"; without defaults both cases say
// "exactly 3".
[[noreturn]] [[gnu::noinline]] void raise_count(const FunctionSpec& spec, bool too_many,
                                                Py_ssize_t given) {
    const std::size_t min = required_count(spec);
    const std::size_t max = spec.params.size();
    const char* how = min == max ? "exactly" : too_many ? "at most" : "at least";
    const Py_ssize_t count = static_cast<Py_ssize_t>(too_many ? max : min);
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.name, how, count, count == 1 ? "" : "s", given);
}

// Keyword names arrive interned from most call sites; compare by pointer first.
Py_ssize_t find_param(const FunctionSpec& spec, PyObject* const* names, PyObject* key) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(spec.params.size());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (names[i] == key)
            return i;
    for (Py_ssize_t i = 0; i < n; ++i) {
        int eq = PyUnicode_Compare(names[i], key);
        // PyUnicode_Compare returns -1 both for "less than" and for an error, so only the pending
        // exception tells them apart.
        if (eq == -1 && PyErr_Occurred())
            raise_pending();
        if (eq == 0)
            return i;
    }
    return -1;
}

// Keywords are refused before positional arguments, as for a built-in without arguments.
void refuse_any_arguments(const FunctionSpec& spec, Py_ssize_t npos, PyObject* kwnames) {
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0)
        raise_format(PyExc_TypeError, "%.200s() %s", spec.name, "takes no keyword arguments");
    if (npos > 0)
        raise_format(PyExc_TypeError, "%.200s() %s (%zd given)", spec.name, "takes no arguments",
                     npos);
}

}  // namespace

void raise_type(const char* param, const char* expected, PyObject* given) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 expected, Py_TYPE(given)->tp_name);
    throw Error();
}

// Sets the same message as raise_type, then adds a note, since "expected dict, got" some dict
// subclass would not explain the refusal by itself.
[[noreturn]] [[gnu::noinline]] static void raise_subclass(const char* param, const char* expected,
                                                          PyObject* given) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 expected, Py_TYPE(given)->tp_name);
    // Built before the note, because add_note is called on the exception that this object gives
    // access to, and the same object is then thrown.
    Error e;
    Ref note = check(PyUnicode_FromFormat(
        "subclasses of built-in types are rejected: pass an exact '%s', not an instance of "
        "its subclass '%.200s'",
        expected, Py_TYPE(given)->tp_name));
    Ref r = check(PyObject_CallMethod(e.value(), "add_note", "O", note.get()));
    throw e;
}

// Returns the pointer it was given, with no new reference. None without allow_none is not an
// instance of the type, so it ends in the plain message with "got NoneType".
PyObject* expect_exact(PyObject* value, PyTypeObject* type, const char* param, bool allow_none) {
    if (Py_IS_TYPE(value, type) || (allow_none && value == Py_None)) [[likely]]
        return value;
    if (PyObject_TypeCheck(value, type))
        raise_subclass(param, type->tp_name, value);
    raise_type(param, type->tp_name, value);
}

// An exact int comes back as the same object. Others are converted: True becomes 1 and 2.7 becomes
// 2.
Ref to_int(PyObject* value, const char* param) {
    if (PyLong_CheckExact(value))
        return Ref::borrow(value);
    PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
    // PyNumber_Long would also parse text such as "12"; requiring a number slot first makes a
    // plain str end in the TypeError below.
    const bool integral = PyLong_Check(value) || (nb && (nb->nb_int || nb->nb_index));
    if (integral || PyFloat_Check(value))
        return check(PyNumber_Long(value));
    // A type that offers only __float__ is refused by PyNumber_Long, so it goes through a float
    // and is then truncated.
    if (nb && nb->nb_float) {
        Ref f = check(PyNumber_Float(value));
        return check(PyNumber_Long(f.get()));
    }
    raise_type(param, "int", value);
}

Ref bind_and_run(const Target& target, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const FunctionSpec& spec = *target.spec;
    PyObject* const defaults = target.defaults;
    Call c;
    c.globals_ = target.globals;
    c.function_ = target.function;
    const std::size_t nparams = spec.params.size();
    c.nargs_ = nparams;
    // nargsf may carry the offset flag in its top bit; the macro strips it.
    const Py_ssize_t npos = PyVectorcall_NARGS(nargsf);
    if (spec.no_args_messages)
        refuse_any_arguments(spec, npos, kwnames);
    // Must precede the copy below, which writes one slot per positional argument.
    if (static_cast<std::size_t>(npos) > nparams)
        raise_count(spec, true, npos);
    for (Py_ssize_t i = 0; i < npos; ++i)
        c.args_[i] = args[i];

    // Created even when no keywords are passed, so the implementation sees an empty dict instead
    // of null.
    if (spec.varkw != nullptr)
        c.kwargs_ = check(PyDict_New());
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw > 0) {
        PyObject* const* names = target.param_names;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // Vectorcall places keyword values directly after the positional ones, in the order of
            // kwnames.
            PyObject* value = args[npos + k];
            if (!PyUnicode_Check(key))
                raise_format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
            const Py_ssize_t i = find_param(spec, names, key);
            if (i < 0) {
                if (!c.kwargs_)
                    raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                                 spec.name, key);
                check_status(PyDict_SetItem(c.kwargs_.get(), key, value));
                continue;
            }
            // The slot was already filled, as by f(1, a=2) where a is the first parameter.
            if (c.args_[i] != nullptr)
                raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             spec.name, key);
            c.args_[i] = value;
        }
    }

    // Defaults fill the trailing parameters, as __defaults__ does for a Python function.
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    // With three parameters and one default this is 2, so parameter 2 takes item 0 of the tuple.
    // With no defaults it equals nparams and no slot qualifies.
    const Py_ssize_t first_default = static_cast<Py_ssize_t>(nparams) - ndefaults;
    for (std::size_t i = 0; i < nparams; ++i) {
        if (c.args_[i] != nullptr)
            continue;
        const Py_ssize_t si = static_cast<Py_ssize_t>(i);
        if (si >= first_default) {
            c.args_[i] = PyTuple_GET_ITEM(defaults, si - first_default);
            continue;
        }
        // When keywords were passed, the number reported is the index of the first missing
        // parameter: for three required ones, f(1, c=3) stops at index 1 and says "1 given".
        raise_count(spec, false, nkw > 0 ? si : npos);
    }

    auto check_param = [&](std::size_t i) {
        const Param& p = spec.params[i];
        switch (p.accept) {
            case Accept::Any:
                break;
            case Accept::Str:
                expect_exact(c.args_[i], &PyUnicode_Type, p.name, false);
                break;
            case Accept::OptStr:
                expect_exact(c.args_[i], &PyUnicode_Type, p.name, true);
                break;
            case Accept::List:
                expect_exact(c.args_[i], &PyList_Type, p.name, false);
                break;
            case Accept::Dict:
                expect_exact(c.args_[i], &PyDict_Type, p.name, false);
                break;
            case Accept::OptDict:
                expect_exact(c.args_[i], &PyDict_Type, p.name, true);
                break;
            case Accept::Int:
                if (!PyLong_CheckExact(c.args_[i])) {
                    // args_ only borrows, so owned_ keeps the converted int alive for as long as
                    // the Call exists.
                    c.owned_[i] = to_int(c.args_[i], p.name);
                    c.args_[i] = c.owned_[i].get();
                }
                break;
        }
    };
    if (spec.check_order.empty()) {
        for (std::size_t i = 0; i < nparams; ++i)
            check_param(i);
    } else {
        // The order decides which error is raised when several arguments are wrong. A parameter
        // whose index is not listed is neither checked nor converted.
        for (std::uint8_t i : spec.check_order)
            check_param(i);
    }
    return spec.impl(c);
}

}  // namespace frame
