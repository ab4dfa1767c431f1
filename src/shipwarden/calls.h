// Calls every part of the watcher makes through the module namespace: the log line, the git
// runner and the unpacking of their three-item results, and the few helpers every room shares.
#pragma once

#include <Python.h>

#include <string>

#include "frame/call.h"
#include "frame/text.h"
#include "names.h"

namespace shipwarden {

// log(message) through the module's current `log`.
inline void log(PyObject* globals, PyObject* message) {
    frame::Ref fn = frame::global(globals, n::log);
    frame::call(fn.get(), message);
}

// log(the pieces joined): UTF-8 literals, str objects or Refs.
template <class... P>
void say(PyObject* globals, const P&... pieces) {
    log(globals, frame::join(pieces...).get());
}

// run_git(args, repo[, timeout=...]) through the module's current `run_git`.
frame::Ref run_git(PyObject* globals, PyObject* args, PyObject* repo, PyObject* timeout = nullptr);

// The three items of a git result (or any three-item result), unpacked like `a, b, c = r`.
struct Triple {
    frame::Ref first, second, third;
};
Triple unpack3(PyObject* result);

// os.environ.get(key[, fallback]) through the module's current `os`.
frame::Ref environ_get(PyObject* globals, PyObject* key, PyObject* fallback = nullptr);

// A path kept as file-system bytes, back as the str that os.fsdecode gives.
frame::Ref fs_str(const std::string& path);

}  // namespace shipwarden
