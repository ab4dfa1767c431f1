// May a native stand-in replace what a path object's own methods would do? Only where the
// Python route would run nothing but the standard library's own code, so that both routes
// give one result. The size walk and the whole-file writer share this one gate.
#pragma once

#include <Python.h>

namespace sitenest {

enum class Route {
    // path.rglob("*") + is_file() + stat(): exactly a pathlib.PosixPath, pathlib's own
    // rglob, glob, is_file and stat, and the os functions they reach.
    size_walk,
    // path.write_text(text, encoding="utf-8"): a pathlib.Path (a subclass too) whose
    // write_text and open are pathlib's own, and io's own open and text_encoding behind them.
    write_text,
    // A listing of the profiles under the root `path`, and the records of its entries: the
    // size walk's conditions, and pathlib's own methods and properties for everything else
    // the listing and the record do with a path (exists, iterdir, is_dir, name, resolve,
    // joining, is_relative_to, read_text, sorting), with the os and io functions behind
    // them.
    listing,
};

// Looks at the path's type and methods and at the loaded standard modules; imports nothing.
bool native_route_applies(PyObject* path, Route route);

// Whether `path` is a pathlib.Path (a subclass too): a path of this machine's file system,
// which os.fspath names.
bool is_pathlib_path(PyObject* path);

}  // namespace sitenest
