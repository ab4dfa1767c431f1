// Calls every part of the watcher makes through the module namespace: the log line, the git
// runner and the unpacking of their three-item results.
#pragma once

#include <Python.h>

#include "frame/call.h"
#include "names.h"

namespace shipwarden {

// log(message) through the module's current `log`.
inline void log(PyObject* globals, PyObject* message) {
    frame::Ref fn = frame::global(globals, n::log);
    frame::call(fn.get(), message);
}

// run_git(args, repo[, timeout=...]) through the module's current `run_git`.
frame::Ref run_git(PyObject* globals, PyObject* args, PyObject* repo, PyObject* timeout = nullptr);

// The three items of a git result (or any three-item result), unpacked like `a, b, c = r`.
struct Triple {
    frame::Ref first, second, third;
};
Triple unpack3(PyObject* result);

}  // namespace shipwarden
