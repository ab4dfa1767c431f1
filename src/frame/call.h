// Calling into Python: attribute access, vectorcalls with on-stack arguments, and the
// small object helpers every module body uses. Every helper returns an owned Ref or throws.
#pragma once

#include <Python.h>

#include <array>
#include <initializer_list>

#include "error.h"
#include "ref.h"

namespace frame {

inline Ref getattr(PyObject* obj, PyObject* name) {
    return check(PyObject_GetAttr(obj, name));
}
inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    check_status(PyObject_SetAttr(obj, name, value));
}

// f(*args) through vectorcall; the leading slot lets bound methods avoid a copy.
template <class... A>
Ref call(PyObject* f, A... args) {
    std::array<PyObject*, sizeof...(A) + 1> v{nullptr, static_cast<PyObject*>(args)...};
    return check(PyObject_Vectorcall(f, v.data() + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr));
}

// f(*positional, **dict(zip(kwnames, keyword values))); `kwnames` is a tuple of names.
Ref call_kw(PyObject* f, std::initializer_list<PyObject*> positional, PyObject* kwnames,
            std::initializer_list<PyObject*> keyword_values);

// obj.name(*args): looked up on the object at the moment of the call.
template <class... A>
Ref call_method(PyObject* obj, PyObject* name, A... args) {
    std::array<PyObject*, sizeof...(A) + 1> v{obj, static_cast<PyObject*>(args)...};
    return check(PyObject_VectorcallMethod(
        name, v.data(), (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline bool truthy(PyObject* obj) {
    return check_status(PyObject_IsTrue(obj)) != 0;
}

inline Ref new_dict() {
    return check(PyDict_New());
}
inline Ref new_list(Py_ssize_t n = 0) {
    return check(PyList_New(n));
}
// [a, b, ...] as a new list, each item a new reference: the one way argument lists are built.
inline Ref list_of(std::initializer_list<PyObject*> items) {
    Ref list = new_list(static_cast<Py_ssize_t>(items.size()));
    Py_ssize_t i = 0;
    for (PyObject* item : items)
        PyList_SET_ITEM(list.get(), i++, Py_NewRef(item));
    return list;
}
inline Ref from_long(long long v) {
    return check(PyLong_FromLongLong(v));
}
inline Ref from_utf8(const char* s) {
    return check(PyUnicode_FromString(s));
}
inline Ref none() {
    return Ref::borrow(Py_None);
}
inline Ref boolean(bool v) {
    return Ref::borrow(v ? Py_True : Py_False);
}

inline void dict_set(PyObject* d, PyObject* key, PyObject* value) {
    check_status(PyDict_SetItem(d, key, value));
}
inline void list_append(PyObject* l, PyObject* v) {
    check_status(PyList_Append(l, v));
}

// d[key] as a new reference, or an empty Ref when the key is absent.
inline Ref dict_get(PyObject* d, PyObject* key) {
    PyObject* out = nullptr;
    check_status(PyDict_GetItemRef(d, key, &out));
    return Ref::steal(out);
}

// A module namespace name, read at the moment of use like a Python global: the module's
// dict first, then the built-ins; NameError when neither has it.
Ref global(PyObject* globals, PyObject* name);

// `from module import name` for one name.
Ref import_from(const char* module, PyObject* name);
inline Ref import(const char* module) {
    return check(PyImport_ImportModule(module));
}

}  // namespace frame
