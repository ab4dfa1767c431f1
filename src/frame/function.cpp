// The native function object: vectorcall entry, method binding and introspection.
#include "function.h"

#include <cstddef>

#include "call.h"
#include "error.h"
#include "module.h"
#include "text.h"

namespace frame {
namespace {

// make_function fills these fields from a FunctionSpec; calls then enter through the vectorcall
// pointer, and the member and getset tables present the same fields to Python. The object owns a
// reference in each PyObject field except param_names. The spec is only pointed to: it is handed
// on at each call and read when __code__ is first asked for, so it must outlive the function.
struct Function {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* module;
    PyObject* globals;
    PyObject* module_name;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* defaults;     // tuple or None
    PyObject* annotations;  // dict
    PyObject* dict;
    PyObject* code;                     // built on first access
    PyObject* param_names[max_params];  // interned: immortal, not counted
};

// A plain cast with no type check: callers must pass an object of this function type.
Function* as_function(PyObject* o) {
    return reinterpret_cast<Function*>(o);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    return boundary([&] {
        Function* f = as_function(self);
        // Python code sees None when no parameter has a default; the binder gets a null pointer
        // for the same case.
        PyObject* defaults = f->defaults == Py_None ? nullptr : f->defaults;
        Target t{self, f->spec, f->globals, defaults, f->param_names};
        return bind_and_run(t, args, nargsf, kwnames).release();
    });
}

// Read through an instance, the function becomes a bound method; read through the class there is
// no instance, and the function itself comes back.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Visits the references that could close a cycle, the type among them because each instance of a
// heap type owns a reference to it. The name and doc fields are strings, which refer to nothing
// further, so they are left out.
int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->code);
    return 0;
}

// Runs both for the collector and from function_dealloc, possibly twice on one object or on a
// half-built one; Py_CLEAR skips null fields and nulls the others, so a repeated run finds nothing
// left to drop.
int function_clear(PyObject* self) noexcept {
    Function* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->code);
    return 0;
}

// The order matters: untracking comes first so that the collector does not meet an object being
// torn down, weak references are cleared while the fields are still valid, and the type is
// released last because tp_free is read from it.
void function_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// A code object that tells inspect the parameter names and flags.
Ref build_code(Function* f) {
    const FunctionSpec& spec = *f->spec;
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(spec.params.size());
    // With two parameters and a varkw, co_argcount is 2, co_nlocals is 3 and the varkw name comes
    // last in co_varnames, right after the counted arguments, where inspect looks for it.
    const Py_ssize_t nlocals = nparams + (spec.varkw ? 1 : 0);
    Ref varnames = check(PyTuple_New(nlocals));
    for (Py_ssize_t i = 0; i < nparams; ++i)
        PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(f->param_names[i]));
    if (spec.varkw)
        PyTuple_SET_ITEM(varnames.get(), nparams,
                         check(PyUnicode_FromString(spec.varkw)).release());
    // The first two flags are those of an ordinary Python function; the optional ones are what
    // inspect tests to find a **kwargs parameter and a coroutine function.
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (spec.varkw)
        flags |= CO_VARKEYWORDS;
    if (spec.coroutine)
        flags |= CO_COROUTINE;
    Ref filename = join("<", f->module_name, ">");
    // PyCode_NewEmpty gives a valid code object without parameters. Code objects cannot be changed
    // in place, so the signature goes into a copy made by its replace method.
    Ref stub = check(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(PyUnicode_AsUTF8(filename.get()), spec.name, 1)));
    Ref replace = getattr(stub.get(), check(PyUnicode_FromString("replace")).get());
    Ref kw = new_dict();
    check_status(PyDict_SetItemString(kw.get(), "co_argcount", from_long(nparams).get()));
    check_status(PyDict_SetItemString(kw.get(), "co_nlocals", from_long(nlocals).get()));
    check_status(PyDict_SetItemString(kw.get(), "co_varnames", varnames.get()));
    check_status(PyDict_SetItemString(kw.get(), "co_flags", from_long(flags).get()));
    check_status(PyDict_SetItemString(kw.get(), "co_qualname", f->qualname));
    Ref empty = check(PyTuple_New(0));
    return check(PyObject_Call(replace.get(), empty.get(), kw.get()));
}

PyObject* get_code(PyObject* self, void*) noexcept {
    return boundary([&] {
        Function* f = as_function(self);
        // Built once and cached; if build_code throws, the field stays null and the next read
        // tries again.
        if (f->code == nullptr)
            f->code = build_code(f).release();
        return Py_NewRef(f->code);
    });
}

PyObject* get_none(PyObject*, void*) noexcept {
    Py_RETURN_NONE;
}

// What isinstance() and inspect see: a Python function, so that pydoc and help() present it
// as one. type() still gives the native type; the attributes a Python function offers that
// such code reads (__code__, __globals__, __closure__, __defaults__...) are all here.
PyObject* get_class(PyObject*, void*) noexcept {
    return Py_NewRef(reinterpret_cast<PyObject*>(&PyFunction_Type));
}

// Pickled and copied by reference, as the interpreter does for functions: the qualified name,
// looked up again in the module named by __module__.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__class__", get_class, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Type creation reads the two offset entries to learn where the call pointer and the instance
// dictionary lie. The others expose fields directly, and Py_T_OBJECT_EX raises AttributeError for
// a field that is null.
PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(Function, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(Function, qualname), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(Function, doc), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(Function, module_name), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {"__defaults__", Py_T_OBJECT_EX, offsetof(Function, defaults), Py_READONLY, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(Function, annotations), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter call obj.f(x) as f(obj, x) without making a bound method,
// which is right only while function_descr_get binds obj as the first argument. Instantiation from
// Python is disallowed because it would bypass the field setup in make_function. MANAGED_WEAKREF
// keeps weak references outside the struct, so Function has no field for them.
PyType_Spec function_spec = {
    "builtin_function",  // refined per module below
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_MANAGED_WEAKREF,
    function_slots,
};

Ref make_default(const Default& d) {
    switch (d.kind) {
        case Default::Kind::None:
            return none();
        case Default::Kind::Int:
            return from_long(d.int_value);
        case Default::Kind::Str:
            return check(PyUnicode_InternFromString(d.str_value));
        case Default::Kind::Required:
            break;
    }
    return Ref();
}

}  // namespace

Ref make_function_type(PyObject* module) {
    // The type's name carries the module, so reprs and pickling errors point home.
    Ref name = getattr(module, check(PyUnicode_FromString("__name__")).get());
    // For a module named pkg.mod this gives pkg.mod.function, which type creation splits at the
    // last dot into __module__ and __name__.
    Ref full = join(name, ".function");
    PyType_Spec spec = function_spec;
    spec.name = PyUnicode_AsUTF8(full.get());  // the new type keeps a copy
    if (spec.name == nullptr)
        raise_pending();
    return check(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

Ref make_function(PyObject* module, const FunctionSpec& spec) {
    // param_names is a fixed array of max_params entries, so a longer spec is refused before the
    // loop below could write past its end.
    if (spec.params.size() > max_params)
        raise(PyExc_SystemError, "too many parameters");
    auto* type = reinterpret_cast<PyTypeObject*>(state(module).function_type);
    Ref obj = check(reinterpret_cast<PyObject*>(PyObject_GC_New(Function, type)));
    Function* f = as_function(obj.get());
    // Fields must be valid before anything can fail, since dealloc clears them all.
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->module = Py_NewRef(module);
    f->globals = Py_NewRef(PyModule_GetDict(module));
    f->module_name = f->name = f->qualname = f->doc = f->defaults = f->annotations = nullptr;
    f->dict = f->code = nullptr;
    for (PyObject*& n : f->param_names)
        n = nullptr;
    // From here on the collector may visit the object, and the allocations below can trigger it;
    // the fields it traverses already hold a reference or null.
    PyObject_GC_Track(obj.get());

    f->module_name = check(PyModule_GetNameObject(module)).release();
    // The name, qualname and doc of a spec are read as C strings without a test, so they must not
    // be null; annotations may be.
    f->name = check(PyUnicode_InternFromString(spec.name)).release();
    f->qualname = check(PyUnicode_FromString(spec.qualname)).release();
    f->doc = check(PyUnicode_FromString(spec.doc)).release();
    Ref annotations = new_dict();
    Ref defaults;
    Py_ssize_t first_default = -1;
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        const Param& p = spec.params[i];
        f->param_names[i] = check(PyUnicode_InternFromString(p.name)).release();
        if (p.annotation)
            check_status(PyDict_SetItem(annotations.get(), f->param_names[i],
                                        from_utf8(p.annotation).get()));
        if (p.default_value.kind != Default::Kind::Required && first_default < 0)
            first_default = static_cast<Py_ssize_t>(i);
    }
    if (spec.return_annotation)
        check_status(PyDict_SetItemString(annotations.get(), "return",
                                          from_utf8(spec.return_annotation).get()));
    f->annotations = annotations.release();
    if (first_default < 0) {
        f->defaults = Py_NewRef(Py_None);
    } else {
        // Defaults belong to the trailing parameters: with four parameters and first_default 2, n
        // is 2 and the tuple covers the parameters at indexes 2 and 3.
        const Py_ssize_t n = static_cast<Py_ssize_t>(spec.params.size()) - first_default;
        defaults = check(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(
                defaults.get(), i,
                make_default(spec.params[static_cast<std::size_t>(first_default + i)].default_value)
                    .release());
        f->defaults = defaults.release();
    }
    return obj;
}

// This accessor and the three below add no reference, so a caller that needs the result beyond the
// function's life must take its own.
PyObject* function_module(PyObject* function) {
    return as_function(function)->module;
}

PyObject* function_globals(PyObject* function) {
    return as_function(function)->globals;
}

PyObject* function_name(PyObject* function) {
    return as_function(function)->name;
}

PyObject* function_qualname(PyObject* function) {
    return as_function(function)->qualname;
}

}  // namespace frame
