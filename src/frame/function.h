// The native callable type: a module function or a method, described by a FunctionSpec.
// It is function-like the way `inspect` checks (a real __code__, __defaults__,
// __annotations__ of strings), binds as a method through PyMethod_New, carries a __dict__ so
// that markers such as asyncio's `_is_coroutine` can be set on it, takes weak references, and
// pickles and copies by reference like a Python function.
#pragma once

#include <Python.h>

#include "args.h"
#include "ref.h"

namespace frame {

// Creates the function type for a module; kept in the module's state.
Ref make_function_type(PyObject* module);

// A new function object of the module's function type.
Ref make_function(PyObject* module, const FunctionSpec& spec);

// Parts of a function object, borrowed: its module, the module's namespace, its names.
PyObject* function_module(PyObject* function);
PyObject* function_globals(PyObject* function);
PyObject* function_name(PyObject* function);
PyObject* function_qualname(PyObject* function);

}  // namespace frame
