// Interned strings for the names the modules use. A `Name` registers itself at static
// initialisation; `intern_names`, the first step of every module execution, makes every
// registered name anew in the running interpreter. Interned strings are immortal in CPython
// 3.14, so a Name stays valid for as long as that interpreter lives; an embedding application
// that finalizes it and starts another re-imports the modules, which makes the names again
// (tests/frame/test_embedding.py). One interpreter at a time: the module slots say so.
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

// Interns every Name of this library in the running interpreter.
void intern_names();

}  // namespace frame
