// Jitter: each wait drawn uniformly from interval * [1 - j, 1 + j], so that a fleet of
// watchers started together spreads its fetches instead of polling the remote in lockstep.
#pragma once

#include <random>

namespace shipwarden {

class Jitter {
public:
    // `fraction` is the setting's value, already checked to lie in [0, 1].
    explicit Jitter(double fraction) : fraction_(fraction), rng_(seed()) {}

    bool on() const noexcept { return fraction_ > 0; }
    double fraction() const noexcept { return fraction_; }

    // One wait, in seconds, for a nominal `interval`.
    double draw(double interval) {
        std::uniform_real_distribution<double> spread(1 - fraction_, 1 + fraction_);
        return interval * spread(rng_);
    }

private:
    // Every process draws its own sequence: watchers started from one image at the same
    // moment must not share it.
    static std::mt19937_64::result_type seed() {
        std::random_device device;
        return (static_cast<std::mt19937_64::result_type>(device()) << 32) ^ device();
    }

    double fraction_;
    std::mt19937_64 rng_;
};

}  // namespace shipwarden
