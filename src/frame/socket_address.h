// A socket address written as ADDRESS:PORT with a numeric address (127.0.0.1:9420,
// 0.0.0.0:9420, [::1]:9420, [::]:9420). No host names: what a listener binds to must not
// depend on a resolver at start. Plain POSIX calls: usable without the GIL.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace frame {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The address, or nothing when the text is not of that form (a port from 0 to 65535; 0 lets
// the system choose one).
std::optional<Address> parse_address(std::string_view text);

// ADDRESS:PORT as parse_address reads it, for log lines ([...] around IPv6 addresses).
std::string address_text(const sockaddr* address);

}  // namespace frame
