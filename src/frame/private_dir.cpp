// The private directory of one child's run.
#include "private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "posix_handles.h"

namespace frame {
namespace {

// Accepts only absolute paths made of ASCII letters, digits and "/._-". Null is refused first, so
// an unset TMPDIR can be passed straight in; a blank, "%" or "~" anywhere refuses the path.
bool plain_path(const char* path) {
    if (path == nullptr || path[0] != '/')
        return false;
    for (const char* p = path; *p != '\0'; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '-'))
            return false;
    }
    return true;
}

// A writable directory that only its owner can read or that is sticky (/tmp): another user
// may not remove or replace what is made in it.
bool usable_base(const char* base) {
    // plain_path runs first, so stat and access never see a null pointer. The last test is on the
    // write bits of group and others: 0755 passes, 0775 fails (0775 & 022 is 020), and 1777 passes
    // by its sticky bit.
    struct stat st {};
    return plain_path(base) && ::stat(base, &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(base, W_OK | X_OK) == 0 &&
           ((st.st_mode & S_ISVTX) != 0 || (st.st_mode & 022) == 0);
}

}  // namespace

bool PrivateDir::make(const char* prefix) noexcept {
    if (made())
        return true;
    const char* bases[] = {"/dev/shm", std::getenv("TMPDIR"), "/tmp"};
    // Stays ENOENT when each base is passed over; otherwise the last mkdtemp failure is reported.
    int error = ENOENT;
    for (const char* base : bases) {
        if (!usable_base(base))
            continue;
        std::string name = std::string(base) + "/" + prefix + "XXXXXX";
        // mkdtemp replaces the X's in place, so `name` then holds the real path. path_ is set only
        // on success, which keeps made() true only for a directory that was created.
        if (::mkdtemp(name.data()) != nullptr) {  // mode 0700
            path_ = std::move(name);
            return true;
        }
        error = errno;
    }
    errno = error;
    return false;
}

std::string PrivateDir::write(const char* name, std::string_view data) {
    if (!made()) {
        errno = ENOENT;
        return {};
    }
    std::string file = path_ + "/" + name;
    // O_EXCL makes a second write of the same name fail with EEXIST.
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return {};
    // A write may take only part: of 10 bytes, 4 and then 6. Empty data skips the loop and leaves
    // an empty file.
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved before unlink, which may change errno; a write of 0 bytes sets none, hence
            // EIO.
            const int error = n < 0 ? errno : EIO;
            ::unlink(file.c_str());
            errno = error;
            return {};
        }
        done += static_cast<std::size_t>(n);
    }
    if (const int error = fd.close(); error != 0) {
        ::unlink(file.c_str());
        errno = error;
        return {};
    }
    return file;
}

PrivateDir::~PrivateDir() {
    if (!made())
        return;
    // The directory is ours alone (mode 0700): whatever is in it was written for this run.
    if (DIR* d = ::opendir(path_.c_str())) {
        // Closes the stream at the end of this block, before the rmdir, which needs the directory
        // emptied.
        const DirHandle dir(d);
        while (dirent* e = ::readdir(d)) {
            const std::string_view entry = e->d_name;
            if (entry != "." && entry != "..")
                ::unlinkat(::dirfd(d), e->d_name, 0);
        }
    }
    ::rmdir(path_.c_str());
}

}  // namespace frame
