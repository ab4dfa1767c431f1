// judge(): the health rules of a status document.
#include "ops/status/health.h"

#include <cmath>
#include <cstdio>

namespace shipwarden::status {

std::string Verdict::reason() const {
    // Returning early also protects front(), which is undefined on an empty vector.
    if (problems.empty())
        return "healthy";
    std::string out = problems.front();
    for (std::size_t i = 1; i < problems.size(); ++i)
        out += "; " + problems[i];
    return out;
}

// Shows the two largest units and cuts off the rest: 3725 gives "1h 2m". Rounding to whole seconds
// comes first, so 59.6 gives "1m 0s". The sign is dropped, so callers choose the words for past or
// future.
std::string duration(double seconds) {
    // Clamped before the conversion: a NaN or a huge double has no long long.
    double span = std::fabs(seconds);
    // Written as a negation because NaN fails every comparison and so is clamped here too.
    if (!(span < 1e15))
        span = 1e15;
    const long long s = std::llround(span);
    char out[64];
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

Verdict judge(const Document& doc, const Rules& rules, const Time& now, Presence presence) {
    auto age = [&](const Time& t) { return frame::seconds_between(t, now); };
    Verdict v;
    const double interval = static_cast<double>(doc.interval);
    v.limit = rules.max_intervals * std::fmax(interval * (1 + doc.jitter), 1);
    const std::string pid = std::to_string(doc.pid);
    if (doc.state == State::stopped)
        v.problems.push_back("the watcher (pid " + pid + ") stopped " + duration(age(doc.updated)) +
                             " ago");
    else if (presence == Presence::gone)
        v.problems.push_back("the watcher (pid " + pid + ") is not running");

    const char* what = rules.liveness ? "check" : "successful check";
    const std::optional<Time>& last = rules.liveness ? doc.last_check : doc.last_success;
    const Time since = last.value_or(doc.started);
    // A clock set back makes every age negative, which would read as fresh for as long as
    // the step was long. (On the boot clock no age is negative: only a document of another
    // machine or one without boot readings can be dated ahead.)
    const double ahead = -std::fmin(age(doc.updated), age(since));
    if (ahead > future_tolerance_s) {
        v.problems.push_back("the status file is dated " + duration(ahead) +
                             " ahead of this clock (the clock went back, or another machine "
                             "wrote it)");
    } else if (age(since) > v.limit) {
        v.problems.push_back(
            (last ? std::string("last ") + what + " " + duration(age(since)) + " ago"
                  : std::string("no ") + what + " in the " + duration(age(since)) +
                        " since the start") +
            " (limit " + duration(v.limit) + ")");
    }
    if (rules.liveness)
        return v;
    if (doc.consecutive_failures >= rules.max_failures) {
        std::string line = std::to_string(doc.consecutive_failures) + " checks in a row failed";
        if (doc.last_error)
            line += ", the last with: " + doc.last_error->message;
        v.problems.push_back(line);
    }
    // Old code over a new working copy: a restart that has not happened (yet).
    if (doc.application_head && doc.local_head && *doc.application_head != *doc.local_head)
        v.problems.push_back("the application runs " + doc.application_head->substr(0, 8) +
                             ", not HEAD " + doc.local_head->substr(0, 8));
    return v;
}

}  // namespace shipwarden::status
