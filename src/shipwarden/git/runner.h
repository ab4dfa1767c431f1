// The one runner: every process the watcher starts (git for the contract's cycle and for any
// feature, and the verify command) starts here, through the module's `subprocess.Popen` as it
// is bound at that moment. Each child runs in a process group (or session) of its own, is held
// by a pidfd from its start (git/child.h), is waited for under its time-out, is ended with what
// it started, and follows the stop rules of git/stop.h. The environment rules are here too:
// only git's network commands get the origin credential, the verify command never does.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "frame/private_dir.h"
#include "frame/ref.h"
#include "git/stop.h"

namespace shipwarden {

// ["git", *args] as a new list (`args`, a list, is left alone): the argv of every git child.
frame::Ref git_argv(PyObject* args);

// fetch and ls-remote are the only git commands of the watcher that reach the remote.
bool reaches_remote(PyObject* args);

// The environment of git with `args` (the arguments after "git"): for a network command, the
// watcher's own plus the credentials that apply (read now: a token file, a deploy key and its
// known hosts are read for each command), their files in `dir`, which the caller keeps until
// the command has ended; otherwise an empty Ref, which means the watcher's own environment
// unchanged.
frame::Ref git_environment(PyObject* module, PyObject* globals, PyObject* args,
                           frame::PrivateDir& dir);

// os.environ as a new dict, through the module's current `os`.
frame::Ref environment_copy(PyObject* globals);

// A child with pipes for its output, run to its end by `communicate`.
struct Piped {
    PyObject* argv;             // list: the program and its arguments
    PyObject* cwd;              // str
    PyObject* timeout;          // communicate's time-out, seconds
    PyObject* env = nullptr;    // nullptr: the watcher's own environment
    PyObject* input = nullptr;  // bytes for its standard input; nullptr: the null device
    bool text = false;          // decode the output as text, as run_git does
    // git's first argument: how long the run took is reported under it (git/run_observer.h).
    std::string_view command = {};
};

struct PipedResult {
    frame::Ref proc;     // the Popen object, its returncode set
    frame::Ref outputs;  // (out, err) as communicate gave them
};

// `subprocess`.Popen(argv, cwd=cwd, stdin=..., stdout=PIPE, stderr=PIPE[, text=True],
// process_group=0[, env=env]), then communicate([input=...,] timeout=...): what
// subprocess.run does, in a group of its own, as `step`. When communicate fails (a time-out,
// an interrupt, output that does not decode) the group is killed while the child is unreaped,
// the child is reaped and its pipes closed, and the error goes on. Raises the stop when one is
// due once the child has ended.
PipedResult run_piped(PyObject* subprocess, Step& step, const Piped& launch);

// The verify command: `argv` (a list of str) in a session of its own, in `cwd`, its standard
// input the null device, its output (both streams) to `out_fd`, with the watcher's environment
// less the access token.
struct Command {
    PyObject* argv;
    PyObject* cwd;
    int out_fd;
    double timeout_s;
};

struct CommandEnd {
    bool started = false;  // false: `error` says why it could not start
    bool timed_out = false;
    long long status = 0;  // as Popen's returncode: negative for a signal
    frame::Ref error;      // str
};

// Runs it to its end or its time-out, waiting without holding the interpreter (signal
// handlers run as signals come). The watcher is child subreaper meanwhile: once the command
// has ended, its group is killed, and so is every process of it that was reparented to the
// watcher (one that left its group or session). Raises the stop when one is due.
CommandEnd run_command(PyObject* module, PyObject* globals, const Command& command);

// The environment marker of one verify command run: its processes carry it.
inline constexpr const char* command_marker = "SHIPWARDEN_VERIFY_RUN";

}  // namespace shipwarden
