// A C++ object that lives in module state: owned by a capsule kept in one of
// ModuleState::extra's slots, made at exec and destroyed with the module's state. It holds C++
// values only (the capsule is all the garbage collector needs to see).
#pragma once

#include <Python.h>

#include <cstddef>

#include "error.h"
#include "module.h"

namespace frame {

// Makes a T in `slot`; `name` (a string literal) names the capsule.
template <class T>
void make_state_object(PyObject* module, std::size_t slot, const char* name) {
    auto* object = new T();
    PyObject* capsule = PyCapsule_New(object, name, [](PyObject* c) noexcept {
        delete static_cast<T*>(PyCapsule_GetPointer(c, PyCapsule_GetName(c)));
    });
    if (capsule == nullptr) {
        delete object;
        raise_pending();
    }
    state(module).extra[slot] = capsule;
}

// The T in `slot`; SystemError when the module's state has none (cleared, or never made).
template <class T>
T& state_object(PyObject* module, std::size_t slot, const char* name) {
    PyObject* capsule = state(module).extra[slot];
    void* p = capsule != nullptr ? PyCapsule_GetPointer(capsule, name) : nullptr;
    if (p == nullptr) {
        PyErr_Clear();  // a wrong or missing capsule: said below in one message
        raise_format(PyExc_SystemError, "module state holds no %s", name);
    }
    return *static_cast<T*>(p);
}

}  // namespace frame
