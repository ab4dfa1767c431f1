// The push webhook: who may ring, and how often a ring may become a check.
//
// A request is genuine when it carries the HMAC-SHA256 of its raw body under the shared
// secret (X-Hub-Signature-256: sha256=<hex>), or the secret itself in the shared-token header
// other code hosts send (X-Gitlab-Token). Both are compared in constant time. A genuine push
// for the watched branch rings the doorbell, which the watch loop's wait listens to: the
// check it asks for carries no data from the request, so a replayed event can do no more
// than ask for one more check, and the doorbell rings at most once a second however many
// events arrive.
#pragma once

#include <string>
#include <string_view>

#include "ops/http/request.h"

namespace shipwarden::http {

enum class Auth { ok, missing, bad };

Auth authenticate(const Request& request, std::string_view secret);

// What a genuine event asks for.
enum class Event { check, other_ref, ping, bad_request };

// `branch_ref` is refs/heads/<watched branch>. A body that names no ref (a manual test of
// the hook, a host that sends none) asks for a check too; a ping never does.
Event judge_event(const Request& request, std::string_view branch_ref);

class Doorbell {
public:
    // `fd`: the eventfd the watch loop's wait listens to (not owned).
    explicit Doorbell(int fd) : fd_(fd) {}

    // A check asked for at `now` (steady seconds): rung at once when the last ring is a
    // second old, otherwise once that second is over. True when rung now.
    bool request(double now);
    // When a deferred ring is due (steady seconds), or infinity.
    double due() const;
    // Rings a deferred ring whose time has come; true when it did.
    bool tick(double now);

private:
    void ring();

    int fd_;
    double last_ = -1e300;
    bool pending_ = false;
};

inline constexpr double ring_spacing_s = 1.0;

}  // namespace shipwarden::http
