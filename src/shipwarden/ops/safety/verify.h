// The check before applying: a new commit is read from git's objects, never from the working
// copy. Each changed .py file must compile (it is never run), each changed .json and .toml
// file must parse, and the operator's command, when one is set, must exit 0 in a scratch
// checkout of the commit outside the working copy, within its time limit.
#pragma once

#include <Python.h>

#include "frame/ref.h"
#include "settings.h"

namespace shipwarden {

enum class Verdict {
    passed,
    failed,     // the commit itself failed: hold it back
    unchecked,  // the check could not be made (git failed): try again next cycle
};

// Checks commit `to` (the files changed since `from`) and logs one line with the outcome.
// Every process of the check runs through the runner (git/runner.h) as a step that a stop
// ends at once.
Verdict verify_commit(PyObject* module, PyObject* globals, const Settings& settings, PyObject* repo,
                      PyObject* from, PyObject* to);

// The operator's command in a scratch checkout of `commit`. Sets `detail` to what went wrong
// unless it passed.
Verdict run_verify_command(PyObject* module, PyObject* globals, const Settings& settings,
                           PyObject* repo, PyObject* commit, frame::Ref& detail);

// git with `args` in `repo`, its output as bytes, `input` on its standard input: the check's
// git. A failure to run gives rc -1 and the reason.
struct GitBytes {
    long long rc = -1;
    frame::Ref out;  // bytes
    frame::Ref err;  // str
};
GitBytes git_bytes(PyObject* module, PyObject* globals, PyObject* args, PyObject* repo,
                   PyObject* input = nullptr, PyObject* env = nullptr);

}  // namespace shipwarden
