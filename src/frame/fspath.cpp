// fspath / fs_encoded over PyOS_FSPath and PyUnicode_FSConverter.
#include "fspath.h"

#include "error.h"

namespace frame {

Ref fspath(PyObject* path) {
    return check(PyOS_FSPath(path));
}

std::string fs_encoded(PyObject* path_text) {
    PyObject* encoded = nullptr;
    // The converter returns 0 on failure with an exception set, so its result is turned into the
    // negative status that check_status expects.
    check_status(PyUnicode_FSConverter(path_text, &encoded) ? 0 : -1);
    Ref bytes = Ref::steal(encoded);
    return std::string(PyBytes_AS_STRING(bytes.get()),
                       static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace frame
