// atomic_write: the file-system part runs without the GIL.
#include "atomic_write.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "frame/call.h"
#include "frame/error.h"
#include "gil.h"

namespace sitenest {
namespace {

// A hidden, unguessable sibling name; O_EXCL makes a collision an EEXIST, not a clobber.
std::string temp_name(const std::string& base, unsigned attempt) {
    unsigned long long r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
        r = (static_cast<unsigned long long>(getpid()) << 32) ^ attempt;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", r);
    return "." + base + suffix;
}

bool write_all(int fd, const char* p, size_t n) {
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

// Returns 0 or the errno of the step that failed; never leaves the temporary file behind.
int replace_file(const std::string& dir, const std::string& base, const char* data, size_t size) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return errno;
    int err = 0;
    std::string tmp;
    int fd = -1;
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        tmp = temp_name(base, attempt);
        fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (fd < 0) {
        err = errno;
        ::close(dfd);
        return err;
    }
    if (!write_all(fd, data, size) || ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::renameat(dfd, tmp.c_str(), dfd, base.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlinkat(dfd, tmp.c_str(), 0);
    } else {
        // The new file is in place already; a directory that cannot be synced (some file
        // systems refuse fsync on directories) only weakens durability, so it is not an error.
        (void)::fsync(dfd);
    }
    ::close(dfd);
    return err;
}

}  // namespace

void atomic_write(PyObject* target, PyObject* data) {
    frame::Ref fspath = frame::check(PyOS_FSPath(target));
    PyObject* encoded = nullptr;
    frame::check_status(PyUnicode_FSConverter(fspath.get(), &encoded) ? 0 : -1);
    frame::Ref bytes = frame::Ref::steal(encoded);
    const std::string path(PyBytes_AS_STRING(bytes.get()),
                           static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    const char* buf = PyBytes_AS_STRING(data);
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(data));
    frame::Ref keep = frame::Ref::borrow(data);  // the buffer stays alive without the GIL
    int err = 0;
    {
        WithoutGil released;
        err = base.empty() ? EISDIR : replace_file(dir, base, buf, size);
    }
    if (err != 0) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fspath.get());
        frame::raise_pending();
    }
}

}  // namespace sitenest
