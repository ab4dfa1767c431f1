// Module state and the ordered binding helpers of a module body.
#include "module.h"

#include "call.h"
#include "coro.h"
#include "error.h"
#include "function.h"
#include "names.h"

namespace frame {

// Fills a module's state during execution, builds functions and classes into its namespace, and
// gives the garbage collector its view of the owned references. init_frame has to run before the
// module body. The state's pointers are owning, and traverse and clear must cover the same set of
// them.
ModuleState& state(PyObject* module) {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

void init_frame(PyObject* module) {
    intern_names();
    ModuleState& s = state(module);
    // release() passes the reference to the state, which gives it up in module_clear.
    s.function_type = make_function_type(module).release();
    init_coroutine_types(module);
}

void bind(PyObject* module, const char* name, const Ref& value) {
    check_status(PyObject_SetAttrString(module, name, value.get()));
}

void bind_function(PyObject* module, const FunctionSpec& spec) {
    bind(module, spec.name, make_function(module, spec));
}

Ref make_class(PyObject* module, const char* name, const char* doc,
               std::initializer_list<const FunctionSpec*> methods) {
    Ref ns = new_dict();
    Ref module_name = check(PyModule_GetNameObject(module));
    // Set explicitly because type() would otherwise take the module name from the running Python
    // frame, which need not be this module's.
    check_status(PyDict_SetItemString(ns.get(), "__module__", module_name.get()));
    check_status(PyDict_SetItemString(ns.get(), "__qualname__", from_utf8(name).get()));
    check_status(PyDict_SetItemString(ns.get(), "__doc__", from_utf8(doc).get()));
    // A dict keeps insertion order, so the class lists its methods in the order given.
    for (const FunctionSpec* m : methods)
        check_status(PyDict_SetItemString(ns.get(), m->name, make_function(module, *m).get()));
    Ref bases = check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    return call(reinterpret_cast<PyObject*>(&PyType_Type), from_utf8(name).get(), bases.get(),
                ns.get());
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* s = static_cast<ModuleState*>(PyModule_GetState(module));
    if (s == nullptr)
        return 0;
    Py_VISIT(s->function_type);
    Py_VISIT(s->coroutine_type);
    Py_VISIT(s->coroutine_wrapper_type);
    for (PyObject* o : s->extra)
        Py_VISIT(o);
    return 0;
}

int module_clear(PyObject* module) {
    ModuleState* s = static_cast<ModuleState*>(PyModule_GetState(module));
    if (s == nullptr)
        return 0;
    Py_CLEAR(s->function_type);
    Py_CLEAR(s->coroutine_type);
    Py_CLEAR(s->coroutine_wrapper_type);
    // By reference, so that the slot itself becomes null and a second run finds nothing to
    // release.
    for (PyObject*& o : s->extra)
        Py_CLEAR(o);
    return 0;
}

void module_free(void* module) {
    // The collector may not have cleared the module before; if it has, this does nothing.
    module_clear(static_cast<PyObject*>(module));
}

}  // namespace frame
