// Disk use of a directory tree: the sum of st_size over every regular file beneath a path,
// exactly as `sum(p.stat().st_size for p in path.rglob("*") if p.is_file())` counts it (an
// OSError from one stat() skips that file). Hidden entries count, links to files count with
// their target's size, links to directories are not descended, unreadable directories and
// entries that vanish are skipped.
#pragma once

#include <Python.h>

#include <optional>

#include "frame/ref.h"

namespace sitenest {

// The total as a Python int from the native walk (GIL released while it reads the file
// system), or an empty optional when the native walk does not apply: `path` is not exactly
// a pathlib.PosixPath, or pathlib's rglob/glob/is_file/stat (or the os functions they use)
// have been rebound. A path that cannot be encoded raises what the Python route raises
// (ValueError for an embedded NUL, UnicodeEncodeError for a lone surrogate).
std::optional<frame::Ref> native_total_bytes(PyObject* path);

// The same total through path.rglob("*"), is_file() and stat(), looked up on `path`.
frame::Ref python_total_bytes(PyObject* path);

// native_total_bytes when it applies, else python_total_bytes.
frame::Ref total_bytes(PyObject* path);

}  // namespace sitenest
