// Interned strings, created once when a module is executed. A `Name` registers itself at
// static initialisation; `intern_names` fills every registered name. Interned strings are
// immortal in CPython 3.14, so holding them in statics outlives nothing (a test checks).
#pragma once

#include <Python.h>

namespace frame {

class Name {
public:
    explicit Name(const char* text) noexcept;
    PyObject* get() const noexcept { return obj_; }
    operator PyObject*() const noexcept { return obj_; }
    const char* text() const noexcept { return text_; }

private:
    friend void intern_names();
    const char* text_;
    PyObject* obj_ = nullptr;
    Name* next_;
};

// Interns every Name of this library; cheap after the first call.
void intern_names();

}  // namespace frame
