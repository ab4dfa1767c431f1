// Module state shared by both extension modules, and the helpers a module body uses to
// bind its names in order.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "args.h"
#include "ref.h"

namespace frame {

struct ModuleState {
    PyObject* function_type = nullptr;
    PyObject* coroutine_type = nullptr;
    PyObject* coroutine_wrapper_type = nullptr;  // what a coroutine's __await__ returns
    PyObject* extra[4] = {};  // module-specific objects kept from initialisation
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

}  // namespace frame
