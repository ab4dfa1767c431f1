// SHA-256 and HMAC-SHA256, for checking signed requests without a crypto library: the
// modules link against the Python runtime only, and a signature check must not need the GIL.
// Nothing here touches Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace frame {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256() noexcept;
    void update(std::string_view data) noexcept;
    // The digest of everything given; the object is spent afterwards.
    Digest finish() noexcept;

private:
    void block(const std::uint8_t* p) noexcept;

    std::array<std::uint32_t, 8> h_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t used_ = 0;      // bytes in buffer_
    std::uint64_t length_ = 0;  // bytes given in all
};

Digest sha256(std::string_view data) noexcept;
Digest hmac_sha256(std::string_view key, std::string_view message) noexcept;

// Lower-case hexadecimal, as signature headers carry a digest.
std::string to_hex(const Digest& digest);

// Whether a and b hold the same bytes, in a time that depends on their lengths only, never on
// where they first differ: a comparison that stops early tells a caller how much of a guessed
// secret was right.
bool same_in_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace frame
