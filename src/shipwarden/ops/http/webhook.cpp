// Checking the webhook's requests, and the doorbell.
#include "ops/http/webhook.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "frame/json_scan.h"
#include "frame/sha256.h"

namespace shipwarden::http {
Auth authenticate(const Request& request, std::string_view secret) {
    if (const std::string* signature = request.header("x-hub-signature-256")) {
        constexpr std::string_view prefix = "sha256=";
        const std::string given = ascii_lower(*signature);
        if (given.compare(0, prefix.size(), prefix) != 0)
            return Auth::bad;
        const std::string expected =
            std::string(prefix) + frame::to_hex(frame::hmac_sha256(secret, request.body));
        return frame::same_in_constant_time(given, expected) ? Auth::ok : Auth::bad;
    }
    if (const std::string* token = request.header("x-gitlab-token"))
        return frame::same_in_constant_time(*token, secret) ? Auth::ok : Auth::bad;
    return Auth::missing;
}

Event judge_event(const Request& request, std::string_view branch_ref) {
    // The event a code host sends when a hook is set up, to see that it is reached.
    if (const std::string* event = request.header("x-github-event"); event && *event == "ping")
        return Event::ping;
    const frame::JsonScan scan = frame::scan_json(request.body, "ref");
    if (!scan.valid || !scan.object)
        return Event::bad_request;
    if (scan.member && *scan.member != branch_ref)
        return Event::other_ref;
    return Event::check;
}

void Doorbell::ring() {
    const std::uint64_t one = 1;
    // The counter only saturates: a failed write leaves a ring pending all the same.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool Doorbell::request(double now) {
    if (now - last_ >= ring_spacing_s && !pending_) {
        last_ = now;
        ring();
        return true;
    }
    pending_ = true;
    return false;
}

double Doorbell::due() const {
    return pending_ ? last_ + ring_spacing_s : std::numeric_limits<double>::infinity();
}

bool Doorbell::tick(double now) {
    if (!pending_ || now < last_ + ring_spacing_s)
        return false;
    pending_ = false;
    last_ = now;
    ring();
    return true;
}

}  // namespace shipwarden::http
