// Parsing and showing a numeric socket address.
#include "socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace frame {

// Converts between the text of a numeric socket address and the structures the socket calls take.
// parse_address splits the text, checks the port by hand and leaves the host to inet_pton, as IPv6
// when bracketed and as IPv4 otherwise; a refusal at any step yields nullopt. address_text goes
// the other way.
std::optional<Address> parse_address(std::string_view text) {
    // The last colon, because an IPv6 host has colons of its own: "[::1]:9420" splits into "[::1]"
    // and "9420".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    // Five digits keep the sum at 99999 or less, so it cannot overflow before the range test.
    // Leading zeros count: "00080" is port 80, "000080" is refused.
    if (port_text.empty() || port_text.size() > 5)
        return std::nullopt;
    unsigned port = 0;
    for (const char c : port_text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535)
        return std::nullopt;
    Address out;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        if (inet_pton(AF_INET6, inner.c_str(), &in6->sin6_addr) != 1)
            return std::nullopt;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        out.length = sizeof(sockaddr_in6);
        return out;
    }
    const std::string v4(host);
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    // inet_pton takes only the four-part dotted form, never "1" or "0x7f.1".
    if (inet_pton(AF_INET, v4.c_str(), &in4->sin_addr) != 1)
        return std::nullopt;
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof(sockaddr_in);
    return out;
}

std::string address_text(const sockaddr* address) {
    char host[INET6_ADDRSTRLEN] = "";
    // Any family other than AF_INET6 is read as IPv4, so the caller must pass one of the two.
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        std::string out = "[";
        out.append(host).append("]:").append(std::to_string(ntohs(in6->sin6_port)));
        return out;
    }
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in4->sin_port));
}

}  // namespace frame
