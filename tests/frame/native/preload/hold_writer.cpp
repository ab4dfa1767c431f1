// Test helper, preloaded (LD_PRELOAD) into a writer process: the process stops itself
// (SIGSTOP) once, at a step of a whole-file writer on a file whose name ends in ".tmp" that
// HOLD_WRITER_AT names:
//   "fsync": at its fsync, that is with all of the temporary file written and still held;
//   "lock": at the lock it takes on its new temporary file, before it is taken.
// The test sees the stop with waitpid(WUNTRACED), acts, and then lets it go on (SIGCONT) or
// kills it (SIGKILL). With HOLD_WRITER_REFUSE_LOCK=1 every such lock fails with ENOLCK, as on
// a file system that keeps no locks.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

std::atomic<bool> held{false};

bool names_a_temporary_file(int fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 && std::string_view(target, static_cast<size_t>(n)).ends_with(".tmp");
}

void hold_at(std::string_view step, int fd) {
    const char* at = std::getenv("HOLD_WRITER_AT");
    if (step == (at ? at : "fsync") && names_a_temporary_file(fd) && !held.exchange(true))
        ::raise(SIGSTOP);
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

using Fcntl = int (*)(int, int, ...);

// fcntl's third argument is a pointer for the lock commands, and passed on as the C library
// passes it on itself.
int held_fcntl(Fcntl real, int fd, int cmd, void* arg) {
    if (cmd == F_OFD_SETLK && static_cast<struct flock*>(arg)->l_type == F_WRLCK) {
        hold_at("lock", fd);
        const char* refuse = std::getenv("HOLD_WRITER_REFUSE_LOCK");
        if (refuse && std::string_view(refuse) == "1" && names_a_temporary_file(fd)) {
            errno = ENOLCK;
            return -1;
        }
    }
    return real(fd, cmd, arg);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    hold_at("fsync", fd);
    return real(fd);
}

extern "C" __attribute__((visibility("default"))) int fcntl(int fd, int cmd, ...) {
    static const auto real = next<Fcntl>("fcntl");
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return held_fcntl(real, fd, cmd, arg);
}

extern "C" __attribute__((visibility("default"))) int fcntl64(int fd, int cmd, ...) {
    static const auto real = next<Fcntl>("fcntl64");
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return held_fcntl(real, fd, cmd, arg);
}
