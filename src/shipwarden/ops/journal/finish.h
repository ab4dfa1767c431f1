// Finishing an update that a kill cut short, from its journal record alone: the start-up
// repair does it before the application starts, a watcher that its supervisor starts again
// does it for the watcher that died. Each step is one log line with the caller's prefix; what
// goes (lock files, untracked files) is named.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "calls.h"
#include "frame/ref.h"
#include "ops/journal/journal.h"

namespace shipwarden::journal {

// What a start-up step or a watcher works on.
struct Place {
    PyObject* module;   // borrowed
    PyObject* globals;  // borrowed
    frame::Ref repo;    // the working copy, a str
    std::string repo_bytes;
    const char* prefix;  // of its lines: "Start-up repair: ", "Self-heal: "
};

template <class... P>
void note(const Place& p, const P&... pieces) {
    say(p.globals, p.prefix, pieces...);
}

// git's lock files: <name>.lock in .git itself and anywhere below .git/refs (not this
// module's own shipwarden-*.lock). Links are neither followed nor taken for locks.
std::vector<std::string> git_locks(const std::string& repo);

// "a, b, c and 4 more": the first few of `paths`, for a line.
frame::Ref some_of(const std::vector<std::string>& paths);

// run_git(args, repo): whether it exited 0, its output, its error output stripped and
// cleared of secrets.
struct Outcome {
    bool ok;
    frame::Ref out, err;
};
Outcome git_run(const Place& p, const frame::Ref& args);

// The working copy's HEAD as get_local_head gives it ("" when unknown).
std::string local_head(const Place& p);

enum class Finish {
    done,    // the working copy is wholly the record's `to` (or, when that commit is gone, its
             // `from`, which the record now names as `to`), cleaned as an update does; the
             // record's phase is `cleaning`, for the caller to close or mark restart_due
    left,    // something that is not this update's is in the way (a lock, a running git):
             // nothing was touched, the record stays open
    stale,   // HEAD is neither end of the update: something else has moved it since; the
             // record is closed, the working copy left as it is
    failed,  // a git step failed (logged); the record stays open
};

// For `file`'s update record in phase resetting or cleaning. git's lock files are removed
// only when the record says its reset was under way and they are no older than the update;
// any other lock, and any running git that may work in the working copy, leaves everything as
// it is.
Finish finish_update(const Place& p, JournalFile& file);

// The clean of an update (Dockerfile and logs kept), with what it removed named in one line;
// false when git failed (logged).
bool clean_and_say(const Place& p);

}  // namespace shipwarden::journal
