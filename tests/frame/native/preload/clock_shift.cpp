// Test helper, preloaded (LD_PRELOAD) into the processes under test: their wall clock reads
// as the real one plus an offset that the test sets and changes while they run, so that a
// test can step the wall clock of the supervisor, its hooks, the watcher and `date` without
// stepping the machine's (which every other process shares). CLOCK_SHIFT_FILE names a file
// holding the offset as whole seconds ("3600", "-3600"); it is read at every reading, and a
// missing or unreadable file is no offset. Only the wall clock moves: clock_gettime of
// CLOCK_REALTIME (and its coarse variant), gettimeofday and time(). CLOCK_BOOTTIME and
// CLOCK_MONOTONIC are left alone, as a real step leaves them.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

long long offset_s() {
    const char* path = std::getenv("CLOCK_SHIFT_FILE");
    if (path == nullptr)
        return 0;
    const int saved = errno;  // a reading of the clock leaves errno as it was
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errno = saved;
        return 0;
    }
    char buf[32];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    errno = saved;
    if (n <= 0)
        return 0;
    long long value = 0;
    bool negative = false;
    for (ssize_t i = 0; i < n; ++i) {
        if (i == 0 && buf[i] == '-')
            negative = true;
        else if (buf[i] >= '0' && buf[i] <= '9')
            value = value * 10 + (buf[i] - '0');
        else
            break;
    }
    return negative ? -value : value;
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock,
                                                                    struct timespec* tp) {
    static const auto real = next<int (*)(clockid_t, struct timespec*)>("clock_gettime");
    const int rc = real(clock, tp);
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        tp->tv_sec += static_cast<time_t>(offset_s());
    return rc;
}

extern "C" __attribute__((visibility("default"))) int gettimeofday(struct timeval* tv, void* tz) {
    static const auto real = next<int (*)(struct timeval*, void*)>("gettimeofday");
    const int rc = real(tv, tz);
    if (rc == 0)
        tv->tv_sec += static_cast<time_t>(offset_s());
    return rc;
}

extern "C" __attribute__((visibility("default"))) time_t time(time_t* out) {
    static const auto real = next<time_t (*)(time_t*)>("time");
    const time_t now = real(nullptr) + static_cast<time_t>(offset_s());
    if (out != nullptr)
        *out = now;
    return now;
}
