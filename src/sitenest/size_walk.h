// Disk use of a directory tree: the sum of st_size over every regular file beneath a path,
// exactly as `sum(p.stat().st_size for p in path.rglob("*") if p.is_file())` counts it (an
// OSError from one stat() skips that file). Hidden entries count, links to files count with
// their target's size, links to directories are not descended, unreadable directories and
// entries that vanish are skipped.
#pragma once

#include <Python.h>

#include "dir_walk.h"
#include "frame/ref.h"

namespace sitenest {

// How a caller adds the sizes up on the Python route. The record starts from the integer 0
// and lets an error of is_file() propagate; the manager starts from 0.0 and skips a file
// whose is_file() or stat() raises OSError. Either skips a file whose stat() does.
enum class Tally { record, manager };

// The total in bytes: an int for the record, a float for the manager, counted after the
// writers' stale leftovers went (the record's in its directory, the manager's in each
// directory directly below the root; leftovers.h). The native walk (GIL released, on the
// threads that walk_threads() gives, or on the current listing's walkers) stands in for the
// Python route wherever it yields the very same figure (native_route.h says where it
// applies), and sweeps as it goes; otherwise the sweep, then path.rglob("*"), is_file() and
// stat(), looked up on `path`. A path that cannot be encoded raises what the Python route
// raises (ValueError for an embedded NUL, UnicodeEncodeError for a lone surrogate).
frame::Ref total_bytes(PyObject* globals, PyObject* path, Tally tally);

// The record's figure from a byte total: total / 1048576, as get_size_mb divides it.
frame::Ref size_mb(const walk::Total& total);

}  // namespace sitenest
