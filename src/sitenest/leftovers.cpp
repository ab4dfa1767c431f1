// The sweep of leftover temporary files, per profile directory.
#include "leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <vector>

#include "frame/atomic_write.h"
#include "frame/fspath.h"
#include "frame/gil.h"
#include "native_route.h"

namespace sitenest {
namespace {
constexpr std::string_view cookies_json = "cookies.json";
constexpr std::string_view config_json = "config.json";

// A live writer owns its temporary file from creating it to renaming it: the write of one
// snapshot (a few megabytes at most) and one fsync. The file's mtime is set by that write,
// so only the fsync and the rename can follow it, and the kernel already reports a task
// blocked that long in I/O (two minutes) as hung. Fifteen minutes leaves a wide margin over
// that and over the clock difference between a network file server and its clients, and
// still clears a crash's leftovers soon after.
constexpr time_t stale_after_seconds = 15 * 60;

struct DirCloser {
    void operator()(DIR* d) const noexcept { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

DirHandle open_dir(int at, const char* path, int flags = 0) {
    const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0)
        return nullptr;
    DirHandle d(fdopendir(fd));
    if (!d)
        ::close(fd);
    return d;
}

bool stale(const struct stat& st, const timespec& now) {
    return now.tv_sec - st.st_mtim.tv_sec >= stale_after_seconds;
}

// Whether `which` removes the entry `name` of the directory `dfd`.
bool doomed(int dfd, const char* name, Sweep which, const timespec& now) {
    if (!is_leftover(name))
        return false;
    struct stat st;
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    return (which == Sweep::cookie_temps && frame::is_temporary_of(name, cookies_json)) ||
           stale(st, now);
}

void sweep_at(int at, const char* dir, Sweep which, int flags = 0) {
    DirHandle d = open_dir(at, dir, flags);
    if (!d)
        return;  // gone, or not readable (a directory of mode 0300): nothing to do here
    const int dfd = dirfd(d.get());
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Collected first, so that the listing is not read while it changes.
    std::vector<std::string> names;
    while (const dirent* e = readdir(d.get()))
        if (doomed(dfd, e->d_name, which, now))
            names.emplace_back(e->d_name);
    for (const std::string& name : names)
        ::unlinkat(dfd, name.c_str(), 0);
}

}  // namespace

bool is_leftover(std::string_view name) {
    return frame::is_temporary_of(name, cookies_json) || frame::is_temporary_of(name, config_json);
}

bool is_leftover(PyObject* name) {
    // The names are ASCII; anything else is an entry of the profile's own.
    if (!PyUnicode_Check(name) || !PyUnicode_IS_ASCII(name))
        return false;
    return is_leftover(std::string_view(static_cast<const char*>(PyUnicode_DATA(name)),
                                        static_cast<size_t>(PyUnicode_GET_LENGTH(name))));
}

void sweep_leftovers(const std::string& dir, Sweep which) {
    sweep_at(AT_FDCWD, dir.c_str(), which);
}

void sweep_profile(PyObject* profile_dir, Sweep which) {
    if (!is_pathlib_path(profile_dir))
        return;
    const std::string dir = frame::fs_encoded(frame::fspath(profile_dir).get());
    frame::WithoutGil released;
    sweep_leftovers(dir, which);
}

void sweep_profiles(PyObject* root) {
    if (!is_pathlib_path(root))
        return;
    const std::string dir = frame::fs_encoded(frame::fspath(root).get());
    frame::WithoutGil released;
    DirHandle d = open_dir(AT_FDCWD, dir.c_str());
    if (!d)
        return;
    const int dfd = dirfd(d.get());
    while (const dirent* e = readdir(d.get())) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        // Real directories only: a link may lead out of the root, and the total does not
        // descend into one either.
        const bool is_dir =
            e->d_type == DT_DIR ||
            (e->d_type == DT_UNKNOWN && ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISDIR(st.st_mode));
        if (is_dir)
            sweep_at(dfd, e->d_name, Sweep::stale, O_NOFOLLOW);
    }
}

}  // namespace sitenest
