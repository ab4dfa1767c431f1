// The probes' verdict: the published state as the status document would hold it, judged by
// the status command's own rules (ops/status/health.h).
#include "ops/http/health.h"

#include <unistd.h>

#include "frame/clock.h"
#include "ops/status/health.h"
#include "ops/status/schema.h"

namespace shipwarden::http {

Health judge_health(const Snapshot& s, bool liveness, double now) {
    // The ages come from the steady clock; the document's wall times are made from them, so
    // that the rules see the true ages whatever the wall clock did meanwhile.
    const double wall_now = frame::wall_clock();
    auto wall = [&](double steady) { return status::Time{wall_now - (now - steady), {}}; };
    status::Document doc;
    doc.state = status::state_named(s.state).value_or(status::State::starting);
    doc.interval = s.interval;
    doc.jitter = s.jitter;
    doc.pid = getpid();
    doc.started = wall(s.steady_started);
    doc.updated = status::Time{wall_now, {}};
    if (s.steady_last_check >= 0)
        doc.last_check = wall(s.steady_last_check);
    if (s.steady_last_success >= 0)
        doc.last_success = wall(s.steady_last_success);
    doc.consecutive_failures = s.consecutive_failures;
    if (!s.local_head.empty())
        doc.local_head = s.local_head;
    if (!s.application_head.empty())
        doc.application_head = s.application_head;
    // The answer itself is the proof that this watcher runs.
    status::Rules rules;
    rules.liveness = liveness;
    return {
        status::judge(doc, rules, status::Time{wall_now, {}}, status::Presence::running).problems};
}

}  // namespace shipwarden::http
