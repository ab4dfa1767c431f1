// write_json / read_json over the module's `json` and the path's own methods.
#include "json_file.h"

#include "frame/call.h"
#include "names.h"
#include "write_text.h"

namespace sitenest {

// Both directions look `json` up in the caller's `globals` on each call instead of keeping a
// reference, so rebinding that name there changes the serialiser used.
void write_json(PyObject* globals, PyObject* path, PyObject* obj) {
    frame::Ref json = frame::global(globals, n::json);
    frame::Ref dumps = frame::getattr(json.get(), n::dumps);
    // Names pair by position with the values passed below: ensure_ascii takes Py_False, indent
    // takes `two`; reorder both together.
    frame::Ref kwnames = frame::check(PyTuple_Pack(2, n::ensure_ascii.get(), n::indent.get()));
    frame::Ref two = frame::from_long(2);
    frame::Ref text = frame::call_kw(dumps.get(), {obj}, kwnames.get(), {Py_False, two.get()});
    write_text(path, text.get());
}

frame::Ref read_json(PyObject* globals, PyObject* path) {
    frame::Ref read_text = frame::getattr(path, n::read_text);
    frame::Ref kwnames = frame::check(PyTuple_Pack(1, n::encoding.get()));
    // The file is read before `json` is looked up, so a failed read surfaces first.
    frame::Ref text = frame::call_kw(read_text.get(), {}, kwnames.get(), {n::utf_8.get()});
    frame::Ref json = frame::global(globals, n::json);
    return frame::call_method(json.get(), n::loads, text.get());
}

}  // namespace sitenest
