// The health rules, once: `shipwarden-status` (and the image's HEALTHCHECK through it) and
// the HTTP probes judge a status document by the same function. Plain C++ values in and out,
// no interpreter: a thread that does not hold the GIL may call it.
#pragma once

#include <string>
#include <vector>

#include "ops/status/schema.h"

namespace shipwarden::status {

struct Rules {
    // Liveness judges only the watcher's own progress (its last check, whatever the outcome),
    // not the remote's: restarting the application does not bring a git host back.
    bool liveness = false;
    double max_intervals = 3;    // > 0
    long long max_failures = 2;  // >= 1; not used for liveness
};

// Whether the process the document names is still the watcher that wrote it, as far as the
// judge's caller can tell (a reader in another PID namespace cannot).
enum class Presence { running, gone, unknown };

// How far ahead of the reader's clock a document may be dated: within one machine a clock
// step back is the only way there, and a few seconds cover a clock slewed meanwhile.
inline constexpr double future_tolerance_s = 5;

struct Verdict {
    std::vector<std::string> problems;  // empty: healthy; each one line
    double limit = 0;                   // seconds a (successful) check may be old
    bool healthy() const { return problems.empty(); }
    // One line: "healthy", or the problems joined by "; ".
    std::string reason() const;
};

// Unhealthy when the watcher has stopped, its process is gone, the document is dated in the
// future, the last successful check (liveness: the last check; before the first one: the
// start) is older than max_intervals intervals, each widened by the jitter and at least one
// second, or (not for liveness) max_failures checks in a row have failed, or (not for
// liveness) the application runs a commit other than the working copy's HEAD. Ages are taken
// on the boot clock where both the document's times and `now` have its readings (see
// keep_boot_readings_for), else on the wall clock.
Verdict judge(const Document& doc, const Rules& rules, const Time& now,
              Presence presence = Presence::unknown);

// A span of seconds as the command shows it: "45s", "3m 5s", "2h 0m", "1d 4h" (the sign is
// dropped; a span beyond any clock reads as the longest one shown).
std::string duration(double seconds);

}  // namespace shipwarden::status
