// replace_file: the file-system steps of a whole-file replacement, and their Python face.
#include "atomic_write.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "error.h"
#include "fspath.h"
#include "gil.h"
#include "posix_handles.h"
#include "ref.h"
#include "temp_lock.h"

namespace frame {
namespace {

constexpr size_t hex_digits = 16;
constexpr std::string_view temp_suffix = ".tmp";
// Links followed before ELOOP, as the kernel counts them for one open.
constexpr int max_links = 40;

// "." + name + "." + hex digits + ".tmp" must fit in one name of the file system.
size_t kept_length(std::string_view target) {
    return std::min(target.size(), size_t{NAME_MAX} - 2 - hex_digits - temp_suffix.size());
}

// The mark of a temporary file whose writer holds its lock: the low 32 of the 64 bits that
// its name shows are this function of the high 32. Stored files and other versions rely on
// it, so it never changes. A name made without the lock (by an older writer that never
// locked, or on a file system whose locks are not shared) carries it by a 2^-32 chance only.
std::uint32_t mark_of(std::uint32_t high) {
    return static_cast<std::uint32_t>((std::uint64_t{high} * 0x9E3779B97F4A7C15ULL) >> 32) ^
           0x6C6F636BU;
}

// A hidden, unguessable sibling name; O_EXCL makes a collision an EEXIST, not a clobber.
std::string temp_name(std::string_view base, unsigned attempt, bool locked) {
    unsigned long long r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        r = (static_cast<unsigned long long>(getpid()) << 32) ^
            static_cast<unsigned long long>(now.tv_nsec) ^ attempt;
    }
    const std::uint32_t high = static_cast<std::uint32_t>(r >> 32);
    std::uint32_t low = static_cast<std::uint32_t>(r);
    if (locked)
        low = mark_of(high);
    else if (low == mark_of(high))
        low ^= 1;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x", high, low);
    std::string name = ".";
    name.append(base.substr(0, kept_length(base))).append(suffix).append(temp_suffix);
    return name;
}

bool write_all(int fd, std::string_view data) {
    const char* p = data.data();
    size_t n = data.size();
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Follows the symbolic links that `target` names, as an open of it would, to the file that
// is written. Returns 0 or the errno that the open would have met.
int follow_links(std::string& target) {
    for (int hops = 0;; ++hops) {
        char link[PATH_MAX];
        const ssize_t n = ::readlink(target.c_str(), link, sizeof link);
        if (n < 0)  // not a link (EINVAL), or nothing there yet: it is created where it is named
            return errno == EINVAL || errno == ENOENT ? 0 : errno;
        if (hops == max_links)
            return ELOOP;
        if (static_cast<size_t>(n) == sizeof link)
            return ENAMETOOLONG;
        const std::string_view to(link, static_cast<size_t>(n));
        if (to.starts_with('/')) {
            target.assign(to);
        } else {  // relative to the directory that holds the link (npos + 1: none named)
            target.resize(target.rfind('/') + 1);
            target.append(to);
        }
    }
}

// The target itself truncated and written, as a write in place does it. A pipe is opened
// without waiting: one that nobody reads fails with ENXIO instead of blocking for ever.
// `refuse`: the target is neither followed nor opened unless it is a regular file.
int write_in_place(int dir, const char* base, std::string_view data, bool regular,
                   bool refuse = false) {
    const int no_follow = refuse ? O_NOFOLLOW | O_NONBLOCK : 0;
    Fd fd(::openat(dir, base,
                   O_WRONLY | O_TRUNC | O_CLOEXEC | no_follow | (regular ? 0 : O_NONBLOCK)));
    if (fd.get() < 0)
        return errno;
    struct stat opened;
    if (refuse && (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)))
        return EINVAL;
    if (!regular) {
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            return errno;
    }
    int err = write_all(fd.get(), data) ? 0 : errno;
    if (err == 0 && regular && ::fsync(fd.get()) != 0)
        err = errno;
    const int closed = fd.close();
    return err != 0 ? err : closed;
}

// The old file's owner and group where the process may give them, then its mode (a change
// of owner clears the set-id bits). A file system without owners or modes refuses them; the
// new file then has what that file system gives every file, as the old one had.
void keep_attributes(int fd, const struct stat& old) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    (void)::fchmod(fd, old.st_mode & 07777);
}

// A new temporary file beside `base` in `dfd`, locked when `locked` (which turns false where
// the file system refuses the lock); `tmp` is its name. An invalid Fd and `err` on failure.
Fd create_temporary(int dfd, std::string_view base, mode_t mode, bool& locked, std::string& tmp,
                    int& err) {
    err = EEXIST;
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        tmp = temp_name(base, attempt, locked);
        Fd fd(
            ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd) {
            err = errno;
            if (err != EEXIST)
                break;
            continue;
        }
        if (!locked)
            return fd;
        err = lock_temporary(fd.get());
        if (err == 0)
            return fd;
        if (err != EAGAIN) {  // a lock refused: a name without the mark, written without one
            ::unlinkat(dfd, tmp.c_str(), 0);
            locked = false;
        }
        // EAGAIN: a sweep holds the new file and removes it; another name.
    }
    return Fd(-1);
}

}  // namespace

int replace_file(const char* path, std::string_view data, mode_t new_mode, Links links) {
    std::string target = path;
    if (target.empty())
        return ENOENT;
    const bool refuse = links == Links::refuse;
    if (const int err = refuse ? 0 : follow_links(target))
        return err;
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty() || base == "." || base == "..")
        return EISDIR;

    // Reading the directory is needed only to sync it; one that may be written but not read
    // is still written, without the sync.
    bool can_sync = true;
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0 && errno == EACCES) {
        dfd = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        can_sync = false;
    }
    if (dfd.get() < 0)
        return errno;

    struct stat old;
    const bool exists =
        ::fstatat(dfd.get(), base.c_str(), &old, refuse ? AT_SYMLINK_NOFOLLOW : 0) == 0;
    if (!exists && errno != ENOENT)
        return errno;
    if (exists) {
        if (S_ISDIR(old.st_mode))
            return EISDIR;
        if (refuse && !S_ISREG(old.st_mode))
            return S_ISLNK(old.st_mode) ? ELOOP : EINVAL;
        if (!S_ISREG(old.st_mode))  // a device or a pipe is written, never replaced
            return write_in_place(dfd.get(), base.c_str(), data, false);
        // What the process could not write in place, it does not replace either.
        if (::faccessat(dfd.get(), base.c_str(), W_OK, AT_EACCESS) != 0)
            return errno;
    }

    // Where every process that reaches this directory sees its locks, the temporary file is
    // locked from its creation to its rename (temp_lock.h), so that a sweep can tell a dead
    // writer's file from a live one's.
    bool locked = locks_are_shared(dfd.get());
    for (unsigned pass = 0;; ++pass) {
        std::string tmp;
        int err = 0;
        Fd fd = create_temporary(dfd.get(), base, new_mode, locked, tmp, err);
        if (!fd) {
            // No entry may be added here, but the file itself may be written.
            if (exists && (err == EACCES || err == EPERM))
                return write_in_place(dfd.get(), base.c_str(), data, true, refuse);
            return err;
        }
        err = write_all(fd.get(), data) ? 0 : errno;
        if (err == 0 && exists)
            keep_attributes(fd.get(), old);
        if (err == 0 && ::fsync(fd.get()) != 0)
            err = errno;
        // Without the lock, the close comes first: a network file system may report a failed
        // write there only. With it, the lock is held until the file has its final name.
        if (err == 0 && !locked)
            err = fd.close();
        if (err == 0 && ::renameat(dfd.get(), tmp.c_str(), dfd.get(), base.c_str()) != 0)
            err = errno;
        // A sweep that locked the new file in the instant before its writer did has removed
        // it: written again under a new name (a directory that is gone fails at the creation).
        if (err == ENOENT && locked && pass < 3)
            continue;
        if (err != 0) {
            ::unlinkat(dfd.get(), tmp.c_str(), 0);
            return err;
        }
        // A local file system reports nothing at this close after the fsync; the new file is
        // in place whatever it says.
        if (fd)
            (void)fd.close();
        break;
    }
    // The new file is in place already; a directory that cannot be synced (some file systems
    // refuse fsync on directories) only weakens durability, so it is not an error.
    if (can_sync)
        (void)::fsync(dfd.get());
    return 0;
}

bool temporary_is_locked(std::string_view name) {
    if (name.size() < hex_digits + temp_suffix.size())
        return false;
    const std::string_view digits =
        name.substr(name.size() - temp_suffix.size() - hex_digits, hex_digits);
    std::uint64_t r = 0;
    for (const char c : digits) {
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0)
            return false;
        r = r << 4 | static_cast<std::uint64_t>(v);
    }
    return static_cast<std::uint32_t>(r) == mark_of(static_cast<std::uint32_t>(r >> 32));
}

const char* refusal(int err) {
    switch (err) {
        case ELOOP:
            return "is a symbolic link, not followed";
        case EINVAL:
            return "is not a regular file";
        default:
            return nullptr;
    }
}

void raise_file_error(int err, std::string_view path) {
    Ref name =
        check(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (const char* why = refusal(err))
        raise_format(PyExc_OSError, "%U %s", name.get(), why);
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.get());
    raise_pending();
}

bool is_temporary_of(std::string_view name, std::string_view target) {
    const std::string_view kept = target.substr(0, kept_length(target));
    if (name.size() != 2 + kept.size() + hex_digits + temp_suffix.size() || name[0] != '.' ||
        name.substr(1, kept.size()) != kept || name[1 + kept.size()] != '.' ||
        !name.ends_with(temp_suffix))
        return false;
    const std::string_view digits = name.substr(2 + kept.size(), hex_digits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void atomic_write(PyObject* path, PyObject* data, mode_t new_mode) {
    if (!PyBytes_Check(data))
        raise_format(PyExc_TypeError, "a bytes object is required, not '%.200s'",
                     Py_TYPE(data)->tp_name);
    Ref text = fspath(path);
    const std::string encoded = fs_encoded(text.get());
    // The caller's reference keeps `data` alive while the GIL is released.
    const std::string_view view(PyBytes_AS_STRING(data),
                                static_cast<size_t>(PyBytes_GET_SIZE(data)));
    int err = 0;
    {
        WithoutGil released;
        err = replace_file(encoded.c_str(), view, new_mode);
    }
    if (err != 0) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, text.get());
        raise_pending();
    }
}

}  // namespace frame
