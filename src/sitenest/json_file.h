// The profile's JSON files: serialised by the module's `json`, written atomically, read whole.
#pragma once

#include <Python.h>

#include "frame/ref.h"

namespace sitenest {

// json.dumps(obj, ensure_ascii=False, indent=2), written with write_text (write_text.h):
// nothing touches the disk until the text is complete.
void write_json(PyObject* globals, PyObject* path, PyObject* obj);

// json.loads(path.read_text(encoding="utf-8"))
frame::Ref read_json(PyObject* globals, PyObject* path);

}  // namespace sitenest
