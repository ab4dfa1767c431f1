// Jitter: each wait drawn uniformly from interval * [1 - j, 1 + j], so that a fleet of
// watchers started together spreads its fetches instead of polling the remote in lockstep.
#pragma once

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace shipwarden {

class Jitter {
public:
    // `fraction` is the setting's value, already checked to lie in [0, 1].
    explicit Jitter(double fraction) : fraction_(fraction), state_(seed()) {}

    bool on() const noexcept { return fraction_ > 0; }

    // One wait, in seconds, for a nominal `interval`.
    double draw(double interval) noexcept {
        const double unit = static_cast<double>(next() >> 11) * 0x1.0p-53;  // [0, 1)
        return interval * (1 - fraction_ + 2 * fraction_ * unit);
    }

private:
    // Every process draws its own sequence: watchers started from one image at the same
    // moment must not share it.
    static std::uint64_t seed() noexcept {
        std::uint64_t s = 0;
        if (getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s)) {
            timespec t{};
            clock_gettime(CLOCK_REALTIME, &t);
            s = static_cast<std::uint64_t>(t.tv_nsec) ^
                (static_cast<std::uint64_t>(getpid()) << 32);
        }
        return s;
    }

    // SplitMix64: small and well mixed, which is all a spread of waits needs (the standard
    // engines would add symbols of their own to the library's exports).
    std::uint64_t next() noexcept {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }

    double fraction_;
    std::uint64_t state_;
};

}  // namespace shipwarden
