// The profile manager class `SitenestManager` and the shared instance.
#pragma once

#include <Python.h>

#include "frame/args.h"
#include "frame/ref.h"

namespace sitenest {
frame::Ref make_manager_class(PyObject* module);
extern const frame::FunctionSpec get_sitenest_manager_spec;
}  // namespace sitenest
