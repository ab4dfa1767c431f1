// The boot clock and its identity, from the kernel.
#include "clock.h"

#include <limits.h>
#include <unistd.h>

#include <ctime>

#include "regular_file.h"

namespace frame {

double boot_clock() noexcept {
    timespec t{};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wall_clock() noexcept {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::optional<ClockIdentity> clock_identity() {
    // A boot id is 36 characters and a newline; anything longer is not one.
    RegularFile id = read_regular_file("/proc/sys/kernel/random/boot_id", 64);
    if (id.problem != RegularFile::Problem::none)
        return std::nullopt;
    while (!id.data.empty() && (id.data.back() == '\n' || id.data.back() == ' '))
        id.data.pop_back();
    if (id.data.empty())
        return std::nullopt;
    ClockIdentity out{std::move(id.data), {}};
    char link[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/ns/time", link, sizeof link);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof link)
        out.time_ns.assign(link, static_cast<std::size_t>(n));
    return out;
}

}  // namespace frame
