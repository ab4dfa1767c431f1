// The crash-loop rollback's share of the watcher. The start-up hooks themselves are private
// module functions (functions.h); the watcher reads the state once in main, marks the head
// the application runs on as good once it has settled, and says when its prompt first check
// is done.
#pragma once

#include <Python.h>

#include <string>

#include "ops/settings.h"

namespace shipwarden {

// The watcher's first wait when the previous run on the same head ended early.
inline constexpr double prompt_wait_s = 3;

// For main, with rollback on: the commit the start-up hook held back, and whether the
// first check comes after prompt_wait_s seconds. `repo` is file-system bytes.
void read_run_state(PyObject* globals, const std::string& repo, Settings& settings);

// At each check, until it gives true: once the application's current run has lasted the
// settle time, its head becomes the last good head.
bool mark_settled(PyObject* globals, const std::string& repo, const Settings& settings);

// After the prompt first check, so that the after-exit hook stops waiting for it.
void note_checked(PyObject* globals, const std::string& repo);

}  // namespace shipwarden
