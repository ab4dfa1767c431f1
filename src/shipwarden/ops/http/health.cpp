// The rules, as the status command judges its document.
#include "ops/http/health.h"

#include <cmath>
#include <cstdio>

namespace shipwarden::http {
namespace {

constexpr double max_intervals = 3;
constexpr long long max_failures = 2;

std::string duration(double seconds) {
    const long long s = std::llround(std::fabs(seconds));
    char out[48];
    if (s < 60)
        std::snprintf(out, sizeof out, "%llds", s);
    else if (s < 3600)
        std::snprintf(out, sizeof out, "%lldm %llds", s / 60, s % 60);
    else if (s < 86400)
        std::snprintf(out, sizeof out, "%lldh %lldm", s / 3600, s % 3600 / 60);
    else
        std::snprintf(out, sizeof out, "%lldd %lldh", s / 86400, s % 86400 / 3600);
    return out;
}

}  // namespace

Health judge_health(const Snapshot& s, bool liveness, double now) {
    Health h;
    const double limit =
        max_intervals * std::fmax(static_cast<double>(s.interval) * (1 + s.jitter), 1);
    const char* what = liveness ? "check" : "successful check";
    const double last = liveness ? s.steady_last_check : s.steady_last_success;
    const double since = last >= 0 ? last : s.steady_started;
    if (now - since > limit)
        h.problems.push_back(
            (last >= 0 ? std::string("last ") + what + " " + duration(now - since) + " ago"
                       : std::string("no ") + what + " in the " + duration(now - since) +
                             " since the start") +
            " (limit " + duration(limit) + ")");
    if (liveness)
        return h;
    if (s.consecutive_failures >= max_failures)
        h.problems.push_back(std::to_string(s.consecutive_failures) + " checks in a row failed");
    return h;
}

}  // namespace shipwarden::http
