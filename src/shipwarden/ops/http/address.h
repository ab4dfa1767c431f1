// The listener's address, as QUOLVAT_AUTO_DEPLOY_HTTP gives it: ADDRESS:PORT with a numeric
// address (127.0.0.1:9420, 0.0.0.0:9420, [::1]:9420, [::]:9420). No host names: what the
// watcher binds to must not depend on a resolver at start.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace shipwarden::http {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The address, or nothing when the text is not of that form (a port from 0 to 65535; 0 lets
// the system choose one).
std::optional<Address> parse_address(std::string_view text);

// ADDRESS:PORT as the setting writes it, for log lines ([...] around IPv6 addresses).
std::string address_text(const sockaddr* address);

}  // namespace shipwarden::http
