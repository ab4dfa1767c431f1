// read_regular_file: one open, checks on what was opened, a bounded read.
#include "regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "posix_handles.h"

namespace frame {

RegularFile read_regular_file(const char* path, std::size_t max_size, Links links) {
    RegularFile r;
    // O_NONBLOCK: opening a FIFO for reading returns at once, and a device's driver may not
    // wait either; the checks below then refuse both before anything is read.
    const int no_follow = links == Links::refuse ? O_NOFOLLOW : 0;
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | no_follow));
    if (!fd) {
        r.problem = RegularFile::Problem::cannot_open;
        r.error = errno;
        return r;
    }
    if (::fstat(fd.get(), &r.st) != 0) {
        r.problem = RegularFile::Problem::cannot_read;
        r.error = errno;
        return r;
    }
    if (!S_ISREG(r.st.st_mode)) {
        r.problem = RegularFile::Problem::not_regular;
        return r;
    }
    // One byte past the limit tells a file that is too large from one that fills it. The
    // size fstat gives is where the buffer starts; a file that grows meanwhile is read on.
    const auto size = static_cast<std::size_t>(r.st.st_size > 0 ? r.st.st_size : 0);
    r.data.resize((size < max_size ? size : max_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == r.data.size()) {
            if (used > max_size)
                break;
            r.data.resize(max_size + 1);
        }
        const ssize_t n = ::read(fd.get(), r.data.data() + used, r.data.size() - used);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            r.problem = RegularFile::Problem::cannot_read;
            r.error = errno;
            r.data.clear();
            return r;
        }
        used += static_cast<std::size_t>(n);
    }
    if (used > max_size) {
        r.problem = RegularFile::Problem::too_large;
        r.data.clear();
        return r;
    }
    r.data.resize(used);
    return r;
}

}  // namespace frame
