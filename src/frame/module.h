// Module state shared by both extension modules, and the helpers a module body uses to
// bind its names in order.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "args.h"
#include "error.h"
#include "ref.h"

namespace frame {

struct ModuleState {
    PyObject* function_type = nullptr;
    PyObject* coroutine_type = nullptr;
    PyObject* coroutine_wrapper_type = nullptr;  // what a coroutine's __await__ returns
    PyObject* extra[4] = {};                     // module-specific objects kept from initialisation
};

ModuleState& state(PyObject* module);

// Interns the library's names and creates the frame's types; the first step of an exec slot.
void init_frame(PyObject* module);

// module.name = value
void bind(PyObject* module, const char* name, const Ref& value);
void bind_function(PyObject* module, const FunctionSpec& spec);

// A class made like a class statement: base object, the methods in the order given.
Ref make_class(PyObject* module, const char* name, const char* doc,
               std::initializer_list<const FunctionSpec*> methods);

int module_traverse(PyObject* module, visitproc visit, void* arg);
int module_clear(PyObject* module);
void module_free(void* module);

// The exec slot of a module whose body is `Body`: init_frame, then the body, one boundary.
template <void (*Body)(PyObject*)>
int exec_module(PyObject* module) noexcept {
    return boundary(-1, [&] {
        init_frame(module);
        Body(module);
        return 0;
    });
}

// Slots of a module with body `Body`. Types and caches live in module state, but Names are
// process-wide statics, made anew by each execution: one interpreter at a time (an embedding
// application may finalize it and start another), no subinterpreters; the GIL is relied on
// throughout.
template <void (*Body)(PyObject*)>
inline PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module<Body>)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// The definition of a multi-phase module; frame state, no method table.
constexpr PyModuleDef module_def(const char* name, const char* doc, PyModuleDef_Slot* slots) {
    return {
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = name,
        .m_doc = doc,
        .m_size = sizeof(ModuleState),
        .m_methods = nullptr,
        .m_slots = slots,
        .m_traverse = module_traverse,
        .m_clear = module_clear,
        .m_free = module_free,
    };
}

}  // namespace frame
