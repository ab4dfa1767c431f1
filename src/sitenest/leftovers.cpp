// The sweep of leftover temporary files, per profile directory.
#include "leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "frame/atomic_write.h"
#include "frame/fspath.h"
#include "frame/gil.h"
#include "frame/posix_handles.h"
#include "frame/temp_lock.h"
#include "native_route.h"

namespace sitenest {
namespace {
using frame::DirHandle;
constexpr std::string_view cookies_json = "cookies.json";
constexpr std::string_view config_json = "config.json";

// A writer that took no lock on its temporary file (an older one, or one on a file system
// whose locks are not shared, such as NFS) can be told dead only by the file's age. It owns
// the file from creating it to renaming it: the write of one snapshot (a few megabytes at
// most) and one fsync. The file's mtime is set by that write, so only the fsync and the
// rename can follow it, and the kernel already reports a task blocked that long in I/O (two
// minutes) as hung. Fifteen minutes leaves a wide margin over that and over the clock
// difference between a network file server and its clients, and still clears a crash's
// leftovers soon after.
constexpr time_t stale_after_seconds = 15 * 60;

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

std::size_t sweep_at(int at, const char* dir, Sweep which, int flags = 0) {
    DirHandle d = open_dir(at, dir, flags);
    if (!d)
        return 0;  // gone, or not readable (a directory of mode 0300): nothing to do here
    // Collected first, so that the listing is not read while it changes.
    std::vector<std::string> names;
    while (const dirent* e = readdir(d.get()))
        if (is_leftover(e->d_name))
            names.emplace_back(e->d_name);
    LeftoverSweep judge(dirfd(d.get()), which);
    std::size_t removed = 0;
    for (const std::string& name : names)
        if (judge.sweep(name.c_str()) == LeftoverSweep::Outcome::removed)
            ++removed;
    return removed;
}

}  // namespace

LeftoverSweep::LeftoverSweep(int dfd, Sweep which) noexcept : dfd_(dfd), which_(which) {
    clock_gettime(CLOCK_REALTIME, &now_);
}

LeftoverSweep::Outcome LeftoverSweep::sweep(const char* name) noexcept {
    struct stat st;
    if (::fstatat(dfd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Outcome::gone : Outcome::kept;
    if (!S_ISREG(st.st_mode))
        return Outcome::kept;
    // A locked writer's file goes as soon as its lock can be taken, and never while it is
    // held, whatever its age.
    if (frame::temporary_is_locked(name) && locks_shared()) {
        const frame::Judged judged = frame::remove_if_dead(dfd_, name, st);
        if (judged == frame::Judged::removed)
            return Outcome::removed;
        if (judged == frame::Judged::kept)
            return ::fstatat(dfd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT
                       ? Outcome::gone
                       : Outcome::kept;
    }
    const bool doomed =
        (which_ == Sweep::cookie_temps && frame::is_temporary_of(name, cookies_json)) ||
        stale(st, now_);
    if (!doomed)
        return Outcome::kept;
    if (::unlinkat(dfd_, name, 0) == 0)
        return Outcome::removed;
    return errno == ENOENT ? Outcome::gone : Outcome::kept;
}

bool LeftoverSweep::locks_shared() noexcept {
    if (shared_ < 0)
        shared_ = frame::locks_are_shared(dfd_) ? 1 : 0;
    return shared_ == 1;
}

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

std::size_t sweep_leftovers(const std::string& dir, Sweep which) {
    return sweep_at(AT_FDCWD, dir.c_str(), which);
}

bool sweep_profile(PyObject* profile_dir, Sweep which) {
    if (!is_pathlib_path(profile_dir))
        return false;
    const std::string dir = frame::fs_encoded(frame::fspath(profile_dir).get());
    frame::WithoutGil released;
    return sweep_leftovers(dir, which) > 0;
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
