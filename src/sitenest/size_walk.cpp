// The size walk: a native route that mirrors pathlib's rglob("*") + is_file() + stat(), and
// the Python route it stands in for.
//
// What the native route has to reproduce (pathlib and glob of Python 3.14):
// - rglob("*") scans each directory through os.scandir("<dir>/") and yields "<dir>/<name>"
//   for every entry; it descends into an entry only when is_dir(follow_symlinks=False), so
//   links to directories are listed but not entered. A directory whose listing fails
//   (unreadable, vanished, or an error part-way through the listing) contributes nothing.
// - is_file() and stat() run os.stat on the yielded path string, following links; only
//   regular files count, and any failure skips the entry.
// - Those calls take whole path strings, so the kernel refuses one of PATH_MAX bytes or
//   more with ENAMETOOLONG; the native walk works relative to a directory descriptor and
//   applies the same limit itself. For the root "." the yielded paths lose their "./".
// The walk itself, without the GIL and on a pool of threads where that pays, is in
// dir_walk.cpp; the listing's measuring ahead in listing_walks.cpp.
#include "size_walk.h"

#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dir_walk.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/fspath.h"
#include "frame/gil.h"
#include "leftovers.h"
#include "listing_walks.h"
#include "names.h"
#include "native_route.h"

namespace sitenest {
namespace {
using frame::Ref;

// ---- the two routes ----

Ref to_python(const walk::Total& t) {
    Ref low = frame::check(PyLong_FromUnsignedLongLong(t.low));
    if (t.high == 0)
        return low;
    Ref high = frame::check(PyLong_FromUnsignedLongLong(t.high));
    Ref shift = frame::from_long(64);
    Ref shifted = frame::check(PyNumber_Lshift(high.get(), shift.get()));
    return frame::check(PyNumber_Add(shifted.get(), low.get()));
}

// The native walk's total, or an empty optional where the native walk does not apply.
// Within a listing, the listing's walkers walk it.
std::optional<walk::Total> native_total(PyObject* globals, PyObject* path, walk::Top top) {
    if (!native_route_applies(path, Route::size_walk))
        return std::nullopt;
    // The events pathlib raises for the same call, so audit hooks see the walk.
    frame::check_status(PySys_Audit("pathlib.Path.rglob", "Os", path, "*"));
    frame::check_status(PySys_Audit("pathlib.Path.glob", "Os", path, "**/*"));
    // ValueError / UnicodeEncodeError as os.scandir raises them.
    const std::string root = frame::fs_encoded(frame::fspath(path).get());
    const unsigned threads = walk_threads(globals);
    walk::ProfileWalks* listing = nullptr;
    if (const ListingWalks* l = ListingWalks::current())
        listing = l->walks();
    std::vector<walk::Tree> trees(1);
    bool ok = true;
    {
        frame::WithoutGil released;
        using Walked = walk::ProfileWalks::Walked;
        const Walked walked =
            listing ? listing->walk_now(released, root, top, trees[0]) : Walked::unavailable;
        ok = walked != Walked::raised;
        if (walked == Walked::unavailable)
            ok = walk::walk_trees(released, std::span(&root, 1), threads, trees, top);
        // A pool that ran out of memory or of file descriptors: once more alone, which
        // holds one directory open at a time, as the Python route does.
        if (ok && !trees[0].complete && (threads > 1 || listing))
            ok = walk::walk_trees(released, std::span(&root, 1), 1, trees, top);
    }
    if (!ok)
        frame::raise_pending();
    if (!trees[0].complete)
        throw std::bad_alloc();
    return trees[0].total;
}

// The Python route: path.rglob("*"), then is_file() and stat() of each path, added up from
// `start` as `total += st.st_size` does.
Ref python_total(PyObject* path, Tally tally) {
    Ref total =
        tally == Tally::record ? frame::from_long(0) : frame::check(PyFloat_FromDouble(0.0));
    Ref found = frame::call_method(path, n::rglob, n::star.get());
    Ref it = frame::check(PyObject_GetIter(found.get()));
    while (Ref p = Ref::steal(PyIter_Next(it.get()))) {
        const auto is_file = [&] {
            return frame::truthy(frame::call_method(p.get(), n::is_file).get());
        };
        if (tally == Tally::record && !is_file())
            continue;
        frame::catch_exception(
            [&] {
                if (tally == Tally::manager && !is_file())
                    return;
                Ref st = frame::call_method(p.get(), n::stat);
                Ref size = frame::getattr(st.get(), n::st_size);
                total = frame::check(PyNumber_InPlaceAdd(total.get(), size.get()));
            },
            [](frame::Error& e) {
                if (!e.matches(PyExc_OSError))
                    throw std::move(e);
            });
    }
    if (PyErr_Occurred())
        frame::raise_pending();
    return total;
}

}  // namespace

Ref total_bytes(PyObject* globals, PyObject* path, Tally tally) {
    const walk::Top top = tally == Tally::record ? walk::Top::sweep : walk::Top::sweep_below;
    if (std::optional<walk::Total> total = native_total(globals, path, top)) {
        if (tally == Tally::record)
            return to_python(*total);
        // Up to 2**53 every partial sum of the float route is exact, so the two agree; past
        // it, that route's roundings depend on its order, and only it gives its own figure
        // (the native walk swept already: a second sweep finds nothing to remove).
        if (total->high == 0 && total->low <= (1ULL << 53))
            return frame::check(PyFloat_FromDouble(static_cast<double>(total->low)));
    } else if (tally == Tally::record) {
        sweep_profile(path, Sweep::stale);
    } else {
        sweep_profiles(path);
    }
    return python_total(path, tally);
}

Ref size_mb(const walk::Total& total) {
    // Below 2**53 the double holds the total exactly and the division by 2**20 is exact,
    // as the interpreter's int / int gives it; past it, that division's own rounding.
    if (total.high == 0 && total.low < (1ULL << 53))
        return frame::check(PyFloat_FromDouble(static_cast<double>(total.low) / 1048576.0));
    Ref bytes = to_python(total);
    Ref mib = frame::from_long(1048576);
    return frame::check(PyNumber_TrueDivide(bytes.get(), mib.get()));
}

}  // namespace sitenest
