// Out-of-line call helpers.
#include "call.h"

#include <vector>

namespace frame {

Ref call_kw(PyObject* f, std::initializer_list<PyObject*> positional, PyObject* kwnames,
            std::initializer_list<PyObject*> keyword_values) {
    PyObject* stack[16];
    const size_t n = positional.size() + keyword_values.size();
    if (n + 1 > std::size(stack))
        raise(PyExc_SystemError, "too many arguments for call_kw");
    size_t i = 1;
    for (PyObject* p : positional)
        stack[i++] = p;
    for (PyObject* p : keyword_values)
        stack[i++] = p;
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
    Ref m = import(module);
    PyObject* out = PyObject_GetAttr(m.get(), name);
    if (out == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // Match the wording of `from m import name`.
        PyErr_Clear();
        raise_format(PyExc_ImportError, "cannot import name '%U' from '%s'", name, module);
    }
    return check(out);
}

}  // namespace frame
