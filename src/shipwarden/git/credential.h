// Handing the origin credential to one git child through its environment.
#pragma once

#include <Python.h>

#include "frame/ref.h"

namespace shipwarden {
// A copy of os.environ that makes git answer the code-hosting host's password prompt with
// the token, scoped to https://<host>/ so git offers it nowhere else.
frame::Ref credential_env(PyObject* globals, PyObject* token);
}  // namespace shipwarden
