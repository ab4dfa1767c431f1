// Errors across the C/C++ boundary. `Error` means "a Python exception was raised": building
// one takes the raised exception over, and `boundary` puts it back exactly once, at the
// entry point CPython called. `catch_exception` is the one place where code behaves like
// `except Exception:` and lets BaseException-only errors pass.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

#include "ref.h"

namespace frame {

// `isinstance(exc, type)` for an exception object (or a tuple of types); false for null.
inline bool exception_matches(PyObject* exc, PyObject* type) noexcept {
    return exc != nullptr && PyErr_GivenExceptionMatches(exc, type);
}

class Error {
public:
    // Takes over the exception that is currently raised.
    Error() noexcept : exc_(Ref::steal(PyErr_GetRaisedException())) {}
    explicit Error(Ref exc) noexcept : exc_(std::move(exc)) {}

    PyObject* value() const noexcept { return exc_.get(); }
    bool matches(PyObject* type) const noexcept { return exception_matches(exc_.get(), type); }
    // Hands the exception over as an owned reference; the Error is empty afterwards.
    [[nodiscard]] Ref take() noexcept { return std::move(exc_); }
    // Raises the exception again in the interpreter; the Error is empty afterwards.
    void restore() noexcept { PyErr_SetRaisedException(exc_.release()); }

private:
    Ref exc_;
};

// Cold path of every check below: the interpreter has an exception set.
[[noreturn]] void raise_pending();
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// A new reference from the C API, or throw.
inline Ref check(PyObject* p) {
    if (p == nullptr) [[unlikely]]
        raise_pending();
    return Ref::steal(p);
}
// A status from the C API (negative means raised), or throw.
inline int check_status(int status) {
    if (status < 0) [[unlikely]]
        raise_pending();
    return status;
}

// Runs `body`; an exception of the Exception family goes to `handler(Error&)`, every other
// exception (KeyboardInterrupt, SystemExit, GeneratorExit...) passes on unchanged.
template <class Body, class Handler>
void catch_exception(Body&& body, Handler&& handler) {
    try {
        body();
    } catch (Error& e) {
        if (!e.matches(PyExc_Exception))
            throw;
        handler(e);
    }
}

// Runs `body`; on any Python exception, BaseException-only ones included, runs `cleanup()`
// and lets the exception go on unchanged: `except BaseException: cleanup(); raise`.
template <class Body, class Cleanup>
void on_error(Body&& body, Cleanup&& cleanup) {
    try {
        body();
    } catch (Error&) {
        cleanup();
        throw;
    }
}

void set_from_unknown_exception() noexcept;

// Runs `body`, which calls into Python, from a destructor: an error that is being raised
// meanwhile is set aside and put back afterwards, and an error of `body` itself is reported
// as unraisable with `where`, since a destructor cannot pass it on.
template <class Body>
void in_cleanup(PyObject* where, Body&& body) noexcept {
    PyObject* pending = PyErr_GetRaisedException();
    try {
        body();
    } catch (Error& e) {
        e.restore();
        PyErr_WriteUnraisable(where);
    } catch (...) {
        set_from_unknown_exception();
        PyErr_WriteUnraisable(where);
    }
    PyErr_SetRaisedException(pending);
}

// The single crossing point of an entry point: the result of `body`, or the error restored
// and `fail` returned. Stray C++ exceptions become MemoryError or SystemError.
template <class Result, class Body>
Result boundary(Result fail, Body&& body) noexcept {
    try {
        return body();
    } catch (Error& e) {
        e.restore();
    } catch (...) {
        set_from_unknown_exception();
    }
    return fail;
}

template <class Body>
PyObject* boundary(Body&& body) noexcept {
    return boundary<PyObject*>(nullptr, std::forward<Body>(body));
}

}  // namespace frame
