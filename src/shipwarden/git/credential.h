// Handing the origin credential to one git child through its environment.
#pragma once

#include <Python.h>

#include "frame/private_dir.h"

namespace shipwarden {

// Adds to `env` (a new dict, the child's environment) what makes git answer the code host's
// password prompt with `token` and `user`, scoped to https://<host>/ so that git offers it
// nowhere else. The token goes into a file of `dir`, which the helper reads; where no such
// directory can be had, into the environment itself. False, and `env` left alone, for a token
// that cannot be handed over (empty, or with a line break that would add lines of its own to
// git's credential protocol).
bool add_token(PyObject* env, PyObject* token, PyObject* host, PyObject* user,
               frame::PrivateDir& dir);

}  // namespace shipwarden
