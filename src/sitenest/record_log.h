// Failure records of the profile record: fixed phrase, "(" name "): ", the error's text.
#pragma once

#include <Python.h>

#include "frame/error.h"
#include "frame/text.h"
#include "log.h"

namespace sitenest {

// logger.<level>(phrase + "(" + name + "): " + str(error)); `phrase` ends in a blank.
inline void log_failure(PyObject* globals, PyObject* level, const char* phrase, PyObject* name,
                        const frame::Error& error) {
    frame::Ref text = frame::str_of(error.value());
    log(globals, level, frame::join(phrase, "(", name, "): ", text).get());
}

}  // namespace sitenest
