// Logging through the module's `logger`, looked up at each use.
#pragma once

#include <Python.h>

#include "frame/call.h"
#include "listing_walks.h"
#include "names.h"

namespace sitenest {

// logger.<level>(message); the result is ignored.
inline void log(PyObject* globals, PyObject* level, PyObject* message) {
    ListingWalks::host_code_runs();
    frame::Ref logger = frame::global(globals, n::logger);
    frame::call_method(logger.get(), level, message);
}

}  // namespace sitenest
