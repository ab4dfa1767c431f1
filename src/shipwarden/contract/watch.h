// The watch loop's module-level set-up.
#pragma once

#include <Python.h>

namespace shipwarden {

// Marks the bound `watch_loop` with asyncio's coroutine-function marker; called by the module
// body right after the functions are bound.
void mark_coroutine_functions(PyObject* module);

}  // namespace shipwarden
