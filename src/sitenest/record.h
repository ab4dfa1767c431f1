// The profile record class `Sitenest` (settings, size, cookie snapshot).
#pragma once

#include <Python.h>

#include "frame/ref.h"

namespace sitenest {
frame::Ref make_sitenest_class(PyObject* module);
}
