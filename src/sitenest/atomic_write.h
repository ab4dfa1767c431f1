// Whole-file replacement through a temporary file in the target's directory.
#pragma once

#include <Python.h>

namespace sitenest {

// Writes `data` (a bytes object) to `target` (str, bytes or path-like) so that readers see
// either the old file or the new one: temporary file created 0600 beside the target, written
// whole, synced, renamed over the target, directory synced. On failure the temporary file
// is removed, the old file is untouched, and an OSError naming `target` is raised.
void atomic_write(PyObject* target, PyObject* data);

}  // namespace sitenest
