// take_file_lock: open once, check what was opened, wait for the lock without the GIL.
#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "gil.h"

namespace frame {

int take_file_lock(const char* path, Fd& fd) {
    Fd opened(::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!opened)
        return errno;
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    int err = 0;
    {
        WithoutGil released;
        int rc = 0;
        do
            rc = ::flock(opened.get(), LOCK_EX);
        while (rc != 0 && errno == EINTR);
        err = rc == 0 ? 0 : errno;
    }
    if (err == 0)
        fd = std::move(opened);
    return err;
}

}  // namespace frame
