// Scoped release of the GIL around pure file-system work. Unlike the bare
// Py_BEGIN/END_ALLOW_THREADS pair, the GIL is taken back on every exit, a throw included.
#pragma once

#include <Python.h>

namespace frame {

class WithoutGil {
public:
    WithoutGil() noexcept : state_(PyEval_SaveThread()) {}
    ~WithoutGil() { PyEval_RestoreThread(state_); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace frame
