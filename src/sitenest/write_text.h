// The profile's files, written as the path's own write_text(text, encoding="utf-8") would
// write them, atomically wherever that gives the same file.
#pragma once

#include <Python.h>

namespace sitenest {

// path.write_text(text, encoding="utf-8"). Where that would run pathlib's own code, the
// file is replaced whole instead (frame::atomic_write; a new file is owner-only), with the
// type check, the "open" audit event and the encoding error of write_text, in its order.
void write_text(PyObject* path, PyObject* text);

}  // namespace sitenest
