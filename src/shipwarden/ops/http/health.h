// The health rules of the status command (ops/status/health.h), applied to the published
// state: /healthz is the command's --liveness (the watcher keeps checking), /readyz its
// default verdict (the watcher keeps up with the remote), with the command's default limits.
#pragma once

#include <string>
#include <vector>

#include "ops/http/board.h"

namespace shipwarden::http {

struct Health {
    std::vector<std::string> problems;
    bool healthy() const { return problems.empty(); }
};

// `now` on the steady clock, as the snapshot's steady times are.
Health judge_health(const Snapshot& s, bool liveness, double now);

}  // namespace shipwarden::http
