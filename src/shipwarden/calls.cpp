// Calls through the module namespace that every part of the watcher makes.
#include "calls.h"

#include "frame/error.h"

namespace shipwarden {
using frame::Ref;

// Helpers that reach Python objects through the module's globals at each call, so that a name
// replaced there takes effect at once. run_git and environ_get look up their target and pass an
// optional argument on only when it is given; unpack3 splits a three-item result, and fs_str turns
// path bytes into a str.
Ref run_git(PyObject* globals, PyObject* args, PyObject* repo, PyObject* timeout) {
    Ref fn = frame::global(globals, n::run_git);
    if (timeout == nullptr)
        return frame::call(fn.get(), args, repo);
    // The timeout goes by keyword: kwnames names the values in the last list, in order.
    Ref kwnames = frame::check(PyTuple_Pack(1, n::timeout.get()));
    return frame::call_kw(fn.get(), {args, repo}, kwnames.get(), {timeout});
}

Triple unpack3(PyObject* result) {
    Ref items[3];
    Py_ssize_t n = 0;
    auto too_many = [] {
        frame::raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                            static_cast<Py_ssize_t>(3));
    };
    // Exact types only: a subclass may define its own iteration, which the branch below respects.
    if (PyTuple_CheckExact(result) || PyList_CheckExact(result)) {
        n = PySequence_Fast_GET_SIZE(result);
        if (n > 3)
            too_many();
        for (Py_ssize_t i = 0; i < n; ++i)
            items[i] = Ref::borrow(PySequence_Fast_GET_ITEM(result, i));
    } else {
        // Like the interpreter: take three items, then make sure there is no fourth.
        Ref it = frame::check(PyObject_GetIter(result));
        for (; n < 3; ++n) {
            // A null result means either the end or an error, so the loop stops on both and the
            // error check after it tells them apart.
            items[n] = Ref::steal(PyIter_Next(it.get()));
            if (!items[n])
                break;
        }
        if (PyErr_Occurred())
            frame::raise_pending();
        if (n == 3) {
            if (Ref extra = Ref::steal(PyIter_Next(it.get())))
                too_many();
            if (PyErr_Occurred())
                frame::raise_pending();
        }
    }
    if (n < 3)
        frame::raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n,
                            n == 1 ? "" : "s");
    return Triple{items[0], items[1], items[2]};
}

Ref environ_get(PyObject* globals, PyObject* key, PyObject* fallback) {
    Ref os = frame::global(globals, n::os);
    Ref environ = frame::getattr(os.get(), n::environ);
    // A null fallback means none was given, and get then returns None for a missing key.
    if (fallback == nullptr)
        return frame::call_method(environ.get(), n::get, key);
    return frame::call_method(environ.get(), n::get, key, fallback);
}

Ref fs_str(const std::string& path) {
    return frame::check(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

}  // namespace shipwarden
