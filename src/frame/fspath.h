// Paths as the os functions take them: os.fspath, then the file system's encoding.
#pragma once

#include <Python.h>

#include <string>

#include "ref.h"

namespace frame {

// os.fspath(path): a str or bytes, or TypeError for an object that is neither path-like.
Ref fspath(PyObject* path);

// A str or bytes path in the file system's encoding; ValueError for an embedded NUL and
// UnicodeEncodeError for what cannot be encoded, as the os functions raise them.
std::string fs_encoded(PyObject* path_text);

}  // namespace frame
