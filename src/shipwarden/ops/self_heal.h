// Self-heal (QUOLVAT_AUTO_DEPLOY_SELF_HEAL=1): clearing what a killed git or a tag moved on
// the remote leaves in the way of every later update. Off by default; each step logs one
// line when it acts and nothing otherwise.
#pragma once

#include <Python.h>

#include <string>

namespace shipwarden {

// Before the hard reset: removes <repo>/.git/index.lock when no running git can hold it (the
// lock is older than a few seconds and no git process of this machine's view works in the
// repository). A lock that may be in use is left alone, and the reset reports it as before.
void remove_stale_index_lock(PyObject* globals, const std::string& repo);

// After `git fetch origin <branch> --tags` failed with `err`: when git rejected tags that
// moved on the remote ("would clobber existing tag"), runs the fetch again with those tags
// forced. True when that fetch succeeded, so the remote-tracking branch and the tags are up
// to date as after a successful fetch.
// Its line is cleared of secrets (git/secrets.h).
bool refresh_moved_tags(PyObject* module, PyObject* globals, PyObject* repo, PyObject* branch,
                        PyObject* err);

// The pieces the start-up repair (start_repair.cpp) shares. realpath(3) of `path`, empty
// when it cannot be resolved.
std::string real_path(const std::string& path);
// Whether any process but this one may be a git working in `top` (absolute and canonical):
// its working directory, a GIT_* path of its environment or an open file lies in it. What
// cannot be read (a process of another user, no /proc) counts as "may".
bool any_git_may_work_in(const std::string& top);

}  // namespace shipwarden
