// Test helper, preloaded (LD_PRELOAD) into a writer process: the process stops itself
// (SIGSTOP) at its first fsync of a file whose name ends in ".tmp", that is once a whole-file
// writer has written all of its temporary file and still holds it. The test sees the stop
// with waitpid(WUNTRACED), acts, and then lets it go on (SIGCONT) or kills it (SIGKILL).
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
    using Fsync = int (*)(int);
    static const Fsync next = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    if (names_a_temporary_file(fd) && !held.exchange(true))
        ::raise(SIGSTOP);
    return next(fd);
}
