// Out-of-line call helpers.
#include "call.h"

#include <vector>

namespace frame {

// Makes Python calls and looks up names, handing back owned Refs and throwing on failure. Both
// lookups try the direct source first and build their own error message only once the name proves
// absent.
Ref call_kw(PyObject* f, std::initializer_list<PyObject*> positional, PyObject* kwnames,
            std::initializer_list<PyObject*> keyword_values) {
    PyObject* stack[16];
    const size_t n = positional.size() + keyword_values.size();
    // Slot 0 is kept free for the callee's use, as the offset flag promises, so at most 15
    // arguments fit.
    if (n + 1 > std::size(stack))
        raise(PyExc_SystemError, "too many arguments for call_kw");
    size_t i = 1;
    for (PyObject* p : positional)
        stack[i++] = p;
    for (PyObject* p : keyword_values)
        stack[i++] = p;
    // Only positionals are counted here; the keyword values behind them pair with kwnames by
    // position.
    return check(PyObject_Vectorcall(f, stack + 1,
                                     positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

Ref global(PyObject* globals, PyObject* name) {
    if (Ref v = dict_get(globals, name))
        return v;
    PyObject* builtins = PyEval_GetFrameBuiltins();  // new reference in 3.13+
    Ref b = check(builtins);
    if (Ref v = dict_get(b.get(), name))
        return v;
    raise_format(PyExc_NameError, "name '%U' is not defined", name);
}

Ref import_from(const char* module, PyObject* name) {
    Ref mod = import(module);
    PyObject* out = PyObject_GetAttr(mod.get(), name);
    if (out != nullptr)
        return Ref::steal(out);
    // Other errors, such as one raised by a module's own __getattr__, pass through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        raise_pending();
    // Reworded as `from module import name` words it.
    PyErr_Clear();
    Ref module_name = check(PyUnicode_FromString(module));
    PyObject* path = nullptr;
    // A missing __file__ is no error here: path stays null and the message says "unknown
    // location".
    check_status(PyObject_GetOptionalAttrString(mod.get(), "__file__", &path));
    Ref where = path ? Ref::steal(path) : check(PyUnicode_FromString("unknown location"));
    raise_format(PyExc_ImportError, "cannot import name %R from %R (%S)", name, module_name.get(),
                 where.get());
}

}  // namespace frame
