// /metrics: the published status document and the HTTP side's counters in the Prometheus
// text exposition format 0.0.4.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ops/http/board.h"
#include "ops/status/schema.h"

namespace shipwarden::http {

inline constexpr const char* metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

// Every metric family, with its HELP and TYPE lines; a family of labelled series lists every
// label value it can have, zeros included, so that a rate over it never starts from nothing.
// `git_steps`: the label of each of `c.git`'s histograms.
std::string render_metrics(const status::Document& doc, const Counters& c,
                           const std::vector<std::string_view>& git_steps);

}  // namespace shipwarden::http
