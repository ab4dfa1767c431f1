// /metrics: the published state in the Prometheus text exposition format 0.0.4.
#pragma once

#include <string>

#include "ops/http/board.h"

namespace shipwarden::http {

inline constexpr const char* metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

// Every metric family, with its HELP and TYPE lines; a family of labelled series lists every
// label value it can have, zeros included, so that a rate over it never starts from nothing.
std::string render_metrics(const Snapshot& s);

}  // namespace shipwarden::http
