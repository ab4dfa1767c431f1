// The writer's lock on its temporary file, and the sweep's test of it.
#include "temp_lock.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "posix_handles.h"

namespace frame {
namespace {

// The whole file, for an open file description lock (l_pid must be 0).
struct flock whole_file(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

}  // namespace

bool locks_are_shared(int dfd) {
    struct statfs fs;
    if (::fstatfs(dfd, &fs) != 0)
        return false;
    // Block and memory file systems that one kernel mounts, and an overlay of them (a
    // container's own layer); every other kind keeps the age rule.
    switch (static_cast<std::uint32_t>(fs.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0xF2F52010:  // f2fs
        case 0x2FC12FC1:  // zfs
        case 0xCA451A4E:  // bcachefs
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
        case 0x794C7630:  // overlayfs
            return true;
        default:
            return false;
    }
}

int lock_temporary(int fd) {
    struct flock lock = whole_file(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0)
        return errno == EACCES ? EAGAIN : errno;  // either errno means "held by another"
    return 0;
}

Judged remove_if_dead(int dfd, const char* name, const struct stat& seen) {
    // Non-blocking, in case the name has become something other than a regular file since it
    // was seen; checked below on what was opened.
    Fd fd(::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)  // gone already (renamed by its writer, removed by another sweep), or unreadable
        return errno == ENOENT || errno == ELOOP ? Judged::kept : Judged::unjudged;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return Judged::unjudged;
    if (!S_ISREG(st.st_mode) || st.st_ino != seen.st_ino || st.st_dev != seen.st_dev)
        return Judged::kept;  // replaced since it was listed: the next sweep judges the new one
    struct flock lock = whole_file(F_RDLCK);
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0)
        return errno == EAGAIN || errno == EACCES ? Judged::kept : Judged::unjudged;
    // Held while the name goes: a writer that opened the file before it went cannot take its
    // lock meanwhile, and one that takes it afterwards holds a file without a name, whose
    // rename fails (lock_temporary).
    return ::unlinkat(dfd, name, 0) == 0 ? Judged::removed : Judged::kept;
}

}  // namespace frame
