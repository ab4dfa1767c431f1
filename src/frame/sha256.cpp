// SHA-256 (FIPS 180-4) and HMAC (RFC 2104) over it.
#include "sha256.h"

#include <algorithm>
#include <cstring>

namespace frame {
namespace {

// Hashes data in 64-byte blocks. A Sha256 object takes input through update, which folds each full
// block into the eight state words h_ by way of block() and keeps the remainder in buffer_; finish
// pads that remainder, sends the padding through update too and reads the digest out of h_. This
// state carries over from call to call, so pieces must arrive in message order, with finish last.
// The one-shot sha256 and hmac_sha256 are built on such objects; to_hex and same_in_constant_time
// render and compare results.
constexpr std::uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

constexpr std::size_t block_size = 64;

}  // namespace

Sha256::Sha256() noexcept
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::block(const std::uint8_t* p) noexcept {
    std::uint32_t w[64];
    // Words are read high byte first on any machine: bytes 61 62 63 80 give 0x61626380. The casts
    // come before the shifts because a bare byte would be promoted to a signed int.
    for (int i = 0; i < 16; ++i)
        w[i] = static_cast<std::uint32_t>(p[4 * i]) << 24 |
               static_cast<std::uint32_t>(p[4 * i + 1]) << 16 |
               static_cast<std::uint32_t>(p[4 * i + 2]) << 8 | p[4 * i + 3];
    // Each further word depends on earlier ones only, w[16] on w[0], w[1], w[9] and w[14], so one
    // ascending pass fills the array. Sums wrap modulo 2^32, as the algorithm requires.
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6],
                  h = h_[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const std::uint32_t ch = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + ch + k[i] + w[i];
        const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + maj;
        // The moves run from h down to a so that each variable is read before it is overwritten; e
        // must take the old d before d takes c.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Added to the old state, not stored over it: this chains each block to all those before it.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
}

void Sha256::update(std::string_view data) noexcept {
    if (data.empty())
        return;  // an empty view may hold no pointer at all, which memcpy may not be given
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t n = data.size();
    // Counted before the early return below, since finish needs the full length even when no block
    // was completed.
    length_ += n;
    // Fill a partly used buffer first, to keep the byte order. With used_ at 60 and 10 bytes
    // given, 4 complete the block and 6 are left for the code below.
    if (used_ > 0) {
        const std::size_t take = std::min(n, block_size - used_);
        std::memcpy(buffer_.data() + used_, p, take);
        used_ += take;
        p += take;
        n -= take;
        if (used_ < block_size)
            return;
        block(buffer_.data());
        used_ = 0;
    }
    // The buffer is empty here, so full blocks are hashed straight from the caller's memory.
    for (; n >= block_size; p += block_size, n -= block_size)
        block(p);
    if (n > 0)
        std::memcpy(buffer_.data(), p, n);
    // n is below block_size by now, so used_ stays under 64 between calls and the buffer has room
    // for at least one more byte.
    used_ = n;
}

Digest Sha256::finish() noexcept {
    // Taken before the padding goes through update, which adds to length_ as well.
    const std::uint64_t bits = length_ * 8;
    // A 1 bit, zeros up to 8 bytes short of a block's end, then the length in bits.
    std::uint8_t pad[block_size * 2] = {0x80};
    // Makes used_ + pad_len + 8 come to 64 or 128. With used_ at 3, pad_len is 53 and one block is
    // enough; at 56 the length no longer fits behind the 1 bit, so pad_len is 64 and a second
    // block follows.
    const std::size_t pad_len =
        (used_ < block_size - 8 ? block_size - 8 - used_ : 2 * block_size - 8 - used_);
    for (int i = 0; i < 8; ++i)
        pad[pad_len + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    // The padded input ends on a block boundary, so this call leaves nothing in the buffer and h_
    // is final.
    update(std::string_view(reinterpret_cast<const char*>(pad), pad_len + 8));
    Digest out;
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<std::uint8_t>(h_[i] >> (24 - 8 * j));
    return out;
}

Digest sha256(std::string_view data) noexcept {
    Sha256 s;
    s.update(data);
    return s.finish();
}

Digest hmac_sha256(std::string_view key, std::string_view message) noexcept {
    // A key longer than a block is replaced by its digest; a shorter one is padded with zeros.
    std::array<std::uint8_t, block_size> k0{};
    // A key of exactly 64 bytes is used as it is; one of 65 becomes 32 digest bytes followed by 32
    // zeros.
    if (key.size() > block_size) {
        const Digest d = sha256(key);
        std::memcpy(k0.data(), d.data(), d.size());
    } else {
        std::memcpy(k0.data(), key.data(), key.size());
    }
    std::array<std::uint8_t, block_size> ipad, opad;
    for (std::size_t i = 0; i < block_size; ++i) {
        ipad[i] = static_cast<std::uint8_t>(k0[i] ^ 0x36);
        opad[i] = static_cast<std::uint8_t>(k0[i] ^ 0x5c);
    }
    // The inner hash covers ipad and the message, the outer one opad and the inner digest; the
    // order of the updates is part of the result.
    Sha256 inner;
    inner.update(std::string_view(reinterpret_cast<const char*>(ipad.data()), block_size));
    inner.update(message);
    const Digest inner_digest = inner.finish();
    Sha256 outer;
    outer.update(std::string_view(reinterpret_cast<const char*>(opad.data()), block_size));
    outer.update(
        std::string_view(reinterpret_cast<const char*>(inner_digest.data()), inner_digest.size()));
    return outer.finish();
}

std::string to_hex(const Digest& digest) {
    constexpr char digits[] = "0123456789abcdef";
    std::string out(digest.size() * 2, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    return out;
}

bool same_in_constant_time(std::string_view a, std::string_view b) noexcept {
    // Every byte of the longer text is looked at, whatever the other holds.
    const std::size_t n = std::max(a.size(), b.size());
    // Unequal lengths count as a difference from the start; otherwise "a" and "a" followed by a
    // zero byte would match, as the shorter text is read as zeros past its end.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    // Keeps the compiler from turning the loop into an early exit.
    volatile unsigned sink = diff;
    return sink == 0;
}

}  // namespace frame
