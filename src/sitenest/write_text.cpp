// write_text: the gate, then the path's own method or the atomic stand-in.
#include "write_text.h"

#include <fcntl.h>

#include "frame/atomic_write.h"
#include "frame/call.h"
#include "frame/fspath.h"
#include "names.h"
#include "native_route.h"

namespace sitenest {
namespace {
using frame::Ref;

// Files the profile store creates hold credentials: owner only.
constexpr mode_t private_file_mode = 0600;

// The flags pathlib's write_text opens with, as its "open" audit event reports them.
constexpr int write_text_flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;

}  // namespace

void write_text(PyObject* path, PyObject* text) {
    if (!native_route_applies(path, Route::write_text)) {
        Ref method = frame::getattr(path, n::write_text);
        Ref kw = frame::check(PyTuple_Pack(1, n::encoding.get()));
        frame::call_kw(method.get(), {text}, kw.get(), {n::utf_8.get()});
        return;
    }
    if (!PyUnicode_Check(text)) {
        Ref type_name = frame::check(PyType_GetName(Py_TYPE(text)));
        frame::raise_format(PyExc_TypeError, "data must be str, not %U", type_name.get());
    }
    Ref fspath = frame::fspath(path);
    frame::check_status(PySys_Audit("open", "Osi", fspath.get(), "w", write_text_flags));
    Ref data = frame::check(PyUnicode_AsUTF8String(text));
    frame::atomic_write(fspath.get(), data.get(), private_file_mode);
}

}  // namespace sitenest
