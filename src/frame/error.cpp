// Throwers and the last-resort translation of C++ exceptions.
#include "error.h"

#include <cstdarg>
#include <exception>

namespace frame {

// Each thrower here first sets an exception in the interpreter and then throws Error, whose
// constructor takes it over, so none stays set while the C++ exception unwinds.
void raise_pending() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw Error();
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw Error();
}

void raise_format(PyObject* type, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    PyErr_FormatV(type, format, ap);
    va_end(ap);
    throw Error();
}

void set_from_unknown_exception() noexcept {
    try {
        // Rethrows the exception being handled to sort it by type, so this may be called only from
        // inside a catch block; elsewhere it would terminate the process.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "unexpected C++ exception: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
}

}  // namespace frame
