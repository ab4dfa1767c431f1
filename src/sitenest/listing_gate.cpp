// The conditions of the native listing.
#include "listing_gate.h"

#include <cstring>

#include "frame/call.h"
#include "frame/function.h"
#include "frame/module.h"
#include "names.h"
#include "native_route.h"
#include "record_methods.h"

namespace sitenest {
namespace {
using frame::Ref;

Ref loaded_module(const char* name) {
    PyObject* m = PyImport_GetModule(frame::from_utf8(name).get());  // nothing is imported
    if (m == nullptr && PyErr_Occurred())
        frame::raise_pending();
    return Ref::steal(m);
}

// Whether `fn` is this module's own function of that qualified name.
bool own_function(PyObject* module, PyObject* fn, const char* qualname) {
    if (!fn || Py_TYPE(fn) != reinterpret_cast<PyTypeObject*>(frame::state(module).function_type) ||
        frame::function_module(fn) != module)
        return false;
    Ref q = frame::getattr(fn, n::qualname);
    return PyUnicode_Check(q.get()) && PyUnicode_EqualToUTF8(q.get(), qualname);
}

// The module's Sitenest as the module made it: a plain class of type, based on object alone,
// its namespace holding exactly the module's own methods and what every class has, so that
// building, testing and describing a record runs nothing but this module's code.
bool own_record_class(PyObject* module, PyObject* cls) {
    if (!cls || Py_TYPE(cls) != &PyType_Type)
        return false;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    if (type->tp_base != &PyBaseObject_Type || type->tp_mro == nullptr ||
        PyTuple_GET_SIZE(type->tp_mro) != 2)
        return false;
    Ref dict = Ref::steal(PyType_GetDict(type));
    const frame::FunctionSpec* const methods[] = {
        &sitenest_init_spec,  &ensure_dirs_spec,  &is_initialized_spec,    &get_size_mb_spec,
        &save_cookies_spec,   &load_cookies_spec, &update_config_spec,     &clear_cookies_spec,
        &delete_profile_spec, &to_dict_spec,      &release_stale_lock_spec};
    const char* const plain[] = {"__module__", "__doc__", "__dict__", "__weakref__"};
    if (!dict || PyDict_GET_SIZE(dict.get()) !=
                     static_cast<Py_ssize_t>(std::size(methods) + std::size(plain)))
        return false;
    for (const char* key : plain)
        if (!frame::dict_get(dict.get(), frame::from_utf8(key).get()))
            return false;
    for (const frame::FunctionSpec* m : methods)
        if (!own_function(module,
                          frame::dict_get(dict.get(), frame::from_utf8(m->name).get()).get(),
                          m->qualname))
            return false;
    return true;
}

// `name` of the module's namespace is the module of that name the interpreter loaded.
bool bound_module(PyObject* globals, PyObject* name, const char* module) {
    Ref bound = frame::dict_get(globals, name);
    Ref loaded = loaded_module(module);
    return bound && bound.get() == loaded.get();
}

// json.loads is json's own function.
bool own_loads(PyObject* globals) {
    Ref json = frame::dict_get(globals, n::json);
    if (!json || !PyModule_Check(json.get()))
        return false;
    PyObject* json_globals = PyModule_GetDict(json.get());
    Ref loads = frame::dict_get(json_globals, n::loads);
    if (!loads || !PyFunction_Check(loads.get()) ||
        PyFunction_GetGlobals(loads.get()) != json_globals)
        return false;
    Ref q = frame::getattr(loads.get(), n::qualname);
    return PyUnicode_Check(q.get()) && PyUnicode_EqualToUTF8(q.get(), "loads");
}

// `round`, not shadowed in the module, is the built-in one.
bool builtin_round(PyObject* globals) {
    if (frame::dict_get(globals, n::round))
        return false;
    Ref builtins = frame::check(PyEval_GetFrameBuiltins());
    Ref round = frame::dict_get(builtins.get(), n::round);
    if (!round || !PyCFunction_Check(round.get()))
        return false;
    const PyCFunctionObject* f = reinterpret_cast<const PyCFunctionObject*>(round.get());
    return std::strcmp(f->m_ml->ml_name, "round") == 0 && f->m_self != nullptr &&
           PyModule_Check(f->m_self) && std::strcmp(PyModule_GetName(f->m_self), "builtins") == 0;
}

PyObject* refuse_probe(void* asked) {
    *static_cast<bool*>(asked) = true;
    PyErr_SetNone(PyExc_LookupError);
    return nullptr;
}

}  // namespace

bool listing_may_be_native(PyObject* module, PyObject* root) {
    PyObject* globals = PyModule_GetDict(module);
    Ref cls = frame::dict_get(globals, n::Sitenest);
    Ref presets = frame::dict_get(globals, n::get_preset_profiles);
    return native_route_applies(root, Route::listing) && own_record_class(module, cls.get()) &&
           own_function(module, presets.get(), "get_preset_profiles") &&
           bound_module(globals, n::json, "json") && own_loads(globals) &&
           bound_module(globals, n::os, "os") && builtin_round(globals);
}

bool audit_hooks_present() {
    bool asked = false;
    if (PySys_Audit("core.sitenest.listing", "O&", refuse_probe, &asked) < 0) {
        if (!asked)
            frame::raise_pending();
        Ref probe = Ref::steal(PyErr_GetRaisedException());  // the probe's own LookupError
    }
    return asked;
}

}  // namespace sitenest
