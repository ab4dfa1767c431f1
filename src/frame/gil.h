// Scoped release of the GIL around work that touches no Python object. Unlike the bare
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

    // Takes the GIL back for a moment to run the signal handlers that are due, as the
    // interpreter would between two bytecodes. True when a handler raised: the exception
    // stays set in this thread, for the caller to raise once the guard has ended.
    bool signal_raised() noexcept {
        PyEval_RestoreThread(state_);
        const bool raised = PyErr_CheckSignals() < 0;
        state_ = PyEval_SaveThread();
        return raised;
    }

private:
    PyThreadState* state_;
};

}  // namespace frame
