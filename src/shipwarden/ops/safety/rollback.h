// The crash-loop rollback's share of the watcher. The start-up hooks themselves are private
// module functions (functions.h); a watch loop reads the state when it starts, marks the head
// the application runs on as good once it has settled, and says when its prompt first check
// is done (ops/safety/loop_rollback.h).
#pragma once

#include <Python.h>

#include <string>

#include "settings.h"

namespace shipwarden {

// The watcher's first wait when the previous run on the same head ended early.
inline constexpr double prompt_wait_s = 3;

// What a loop takes from the crash-loop state when it starts: the commit the start-up hook
// held back ("" for none), whether the previous run on the same head ended early, so that the
// first check comes after prompt_wait_s seconds, and whether this start follows a rollback.
struct RunStart {
    std::string held_back;
    bool prompt = false;
    bool rolled_back = false;  // this start is the one right after the hook rolled back
};
// With rollback on; `repo` is file-system bytes. A state that cannot be read logs one line and
// gives nothing.
RunStart read_run_state(PyObject* globals, const std::string& repo, const Settings& settings);

// At each check, until it gives true: once the application's current run has lasted the
// settle time, its head becomes the last good head.
bool mark_settled(PyObject* globals, const std::string& repo, const Settings& settings);

// After the prompt first check, so that the after-exit hook stops waiting for it.
void note_checked(PyObject* globals, const std::string& repo);

}  // namespace shipwarden
