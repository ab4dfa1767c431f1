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
#include "size_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/call.h"
#include "frame/error.h"
#include "frame/gil.h"
#include "names.h"
#include "native_route.h"

namespace sitenest {
namespace {
using frame::Ref;

// ---- the walk itself, without the GIL ----

// Sum of sizes with the carry kept, so that any total fits.
struct Total {
    unsigned long long low = 0, high = 0;
    void add(unsigned long long v) {
        if (__builtin_add_overflow(low, v, &low))
            ++high;
    }
};

struct DirCloser {
    void operator()(DIR* d) const noexcept { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// One directory's entries: the names back to back in one buffer, each ended by its NUL, so
// that listing a directory allocates nothing once the buffers have grown.
struct Listing {
    struct Entry {
        size_t offset, length;
        unsigned char type;
    };
    std::string names;
    std::vector<Entry> entries;
    const char* name(const Entry& e) const { return names.data() + e.offset; }
};

// All entries of one directory, or false when the listing fails at any point (the Python
// route loses the whole listing then).
bool list_dir(DIR* d, Listing& out) {
    out.names.clear();
    out.entries.clear();
    for (;;) {
        errno = 0;
        const dirent* e = readdir(d);
        if (e == nullptr)
            return errno == 0;
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
            continue;
        const size_t length = strlen(n);
        out.entries.push_back({out.names.size(), length, e->d_type});
        out.names.append(n, length + 1);
    }
}

void walk(const std::string& root, Total& total) {
    constexpr size_t path_max = PATH_MAX;  // counts the terminating NUL
    const size_t strip = root == "." ? 2 : 0;
    std::vector<std::string> pending{root.ends_with('/') ? root : root + "/"};
    Listing listing;
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        // opendir, as os.scandir opens a directory: an open and an fstat, nothing more.
        DirHandle d(opendir(dir.c_str()));
        if (!d || !list_dir(d.get(), listing))
            continue;
        const int dfd = dirfd(d.get());
        for (const Listing::Entry& e : listing.entries) {
            const char* name = listing.name(e);
            const size_t full = dir.size() + e.length;  // "<dir>/<name>"
            unsigned char type = e.type;
            struct stat st;
            if (type == DT_UNKNOWN) {
                // is_dir(follow_symlinks=False) falls back to lstat of the entry's path; when
                // that fails the entry is still tried as a file.
                const bool dir_entry = full < path_max &&
                                       fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                       S_ISDIR(st.st_mode);
                type = dir_entry ? DT_DIR : DT_LNK;
            }
            if (type == DT_DIR) {
                std::string sub;
                sub.reserve(full + 1);
                sub.append(dir).append(name, e.length).push_back('/');
                pending.push_back(std::move(sub));
                continue;
            }
            // Fifos, sockets and devices are not regular files, and no link to follow.
            if (type != DT_REG && type != DT_LNK)
                continue;
            if (full - strip >= path_max || fstatat(dfd, name, &st, 0) != 0)
                continue;
            if (S_ISREG(st.st_mode))
                total.add(static_cast<unsigned long long>(st.st_size));
        }
    }
}

Ref to_python(const Total& t) {
    Ref low = frame::check(PyLong_FromUnsignedLongLong(t.low));
    if (t.high == 0)
        return low;
    Ref high = frame::check(PyLong_FromUnsignedLongLong(t.high));
    Ref shift = frame::from_long(64);
    Ref shifted = frame::check(PyNumber_Lshift(high.get(), shift.get()));
    return frame::check(PyNumber_Add(shifted.get(), low.get()));
}

}  // namespace

std::optional<Ref> native_total_bytes(PyObject* path) {
    if (!native_route_applies(path, Route::size_walk))
        return std::nullopt;
    // The events pathlib raises for the same call, so audit hooks see the walk.
    frame::check_status(PySys_Audit("pathlib.Path.rglob", "Os", path, "*"));
    frame::check_status(PySys_Audit("pathlib.Path.glob", "Os", path, "**/*"));
    Ref text = frame::check(PyOS_FSPath(path));
    PyObject* encoded = nullptr;  // ValueError / UnicodeEncodeError as os.scandir raises them
    if (!PyUnicode_FSConverter(text.get(), &encoded))
        frame::raise_pending();
    Ref bytes = Ref::steal(encoded);
    const std::string root(PyBytes_AS_STRING(bytes.get()),
                           static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    Total total;
    {
        frame::WithoutGil released;
        walk(root, total);
    }
    return to_python(total);
}

Ref python_total_bytes(PyObject* path) {
    Ref found = frame::call_method(path, n::rglob, n::star.get());
    Ref it = frame::check(PyObject_GetIter(found.get()));
    Ref total = frame::from_long(0);
    while (Ref p = Ref::steal(PyIter_Next(it.get()))) {
        if (!frame::truthy(frame::call_method(p.get(), n::is_file).get()))
            continue;
        frame::catch_exception(
            [&] {
                Ref st = frame::call_method(p.get(), n::stat);
                Ref size = frame::getattr(st.get(), n::st_size);
                total = frame::check(PyNumber_Add(total.get(), size.get()));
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

Ref total_bytes(PyObject* path) {
    if (std::optional<Ref> total = native_total_bytes(path))
        return std::move(*total);
    return python_total_bytes(path);
}

}  // namespace sitenest
