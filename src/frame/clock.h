// Clocks for durations that a step of the wall clock must not fake. The wall clock is anyone's
// to step (NTP at boot, an operator's `date -s`, a host resumed from a snapshot); CLOCK_BOOTTIME
// never steps and keeps counting through a suspension, but it starts again at every boot and a
// time namespace may offset it. So a reading on it is kept with the clock's identity (the
// kernel's boot id and the time namespace), and two readings are compared on it only when
// their identities match; otherwise, across a reboot or from another machine, the wall clock
// is all there is. Plain POSIX calls: usable without the GIL.
#pragma once

#include <optional>
#include <string>

namespace frame {

// Seconds on CLOCK_BOOTTIME.
double boot_clock() noexcept;

// Seconds since the epoch on the wall clock: for showing when something happened, never for
// measuring how long it took.
double wall_clock() noexcept;

// Whose boot clock a reading is on.
struct ClockIdentity {
    std::string boot_id;  // /proc/sys/kernel/random/boot_id, without its newline
    std::string time_ns;  // "time:[4026531834]"; empty on a kernel without time namespaces
    bool operator==(const ClockIdentity&) const = default;
};

// This process's; nothing without /proc (the boot clock's readings then compare with none).
std::optional<ClockIdentity> clock_identity();

// A moment on both clocks: the wall clock's seconds since the epoch, and the boot clock's
// seconds when they are known on the clock identity of whoever holds the moment.
struct Moment {
    double wall = 0;
    std::optional<double> boot;
};

// Seconds from `from` to `to`: on the boot clock when both have it, else on the wall clock.
inline double seconds_between(const Moment& from, const Moment& to) {
    if (from.boot && to.boot)
        return *to.boot - *from.boot;
    return to.wall - from.wall;
}

}  // namespace frame
