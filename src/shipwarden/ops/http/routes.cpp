// Answering the endpoints.
#include "ops/http/routes.h"

#include <optional>
#include <string>

#include "frame/clock.h"
#include "frame/secret_file.h"
#include "ops/http/metrics.h"
#include "ops/status/health.h"

namespace shipwarden::http {
namespace {

// Picks the answer by path, then by method, and turns genuine webhook events into checks. Probes
// and metrics work on a copy of the board's snapshot. A webhook request passes the secret, the
// authentication and the event's judgement in that order before it reaches the doorbell, and each
// way out of webhook() is counted on the board. A ring the doorbell defers is made, and counted,
// by a later tick().
Response not_found() {
    return json_response(404, "{\"error\": \"not found\"}");
}

// The document as published (before the first one, a watcher starting).
status::Document latest(const status::Published& published) {
    return published.latest().value_or(status::Document{});
}

Response wrong_method(const char* allowed) {
    Response r = json_response(405, "{\"error\": \"method not allowed\"}");
    r.extra_headers = std::string("Allow: ") + allowed + "\r\n";
    return r;
}

}  // namespace

Routes::Routes(Board& board, const status::Published& published, std::string branch,
               std::string secret_file, int wake_fd)
    : board_(board),
      published_(published),
      branch_ref_("refs/heads/" + std::move(branch)),
      secret_file_(std::move(secret_file)),
      bell_(wake_fd) {}

Response Routes::answer(const Request& request) {
    const bool get = request.method == "GET" || request.method == "HEAD";
    const std::string& path = request.path;
    if (path == "/healthz" || path == "/readyz" || path == "/metrics") {
        if (!get)
            return wrong_method("GET, HEAD");
        Response r;
        if (path == "/metrics") {
            r.content_type = metrics_content_type;
            r.body = render_metrics(latest(published_), board_.copy(), board_.git_steps());
        } else {
            r = probe(path == "/healthz");
        }
        r.head_only = request.method == "HEAD";
        return r;
    }
    if (path == "/webhook" && !secret_file_.empty()) {
        if (request.method != "POST")
            return wrong_method("POST");
        return webhook(request);
    }
    return not_found();
}

// The verdict of the status command's rules (its --liveness for /healthz, its default one for
// /readyz, with its default limits), ages on the boot clock; the details of a failure (git's
// error text) stay in the status file and the log, out of reach of whoever can reach this
// port. The answer itself is the proof that this watcher runs.
Response Routes::probe(bool liveness) {
    status::Document doc = latest(published_);
    // Why the latest check failed, while it did: a word of a fixed set, not git's text.
    std::optional<std::string> failure_reason;
    if (doc.consecutive_failures > 0 && doc.last_error)
        failure_reason = doc.last_error->reason;
    doc.last_error.reset();
    status::Rules rules;
    rules.liveness = liveness;
    const status::Time now{frame::wall_clock(), frame::boot_clock()};
    const status::Verdict v = status::judge(doc, rules, now, status::Presence::running);
    std::string body = v.healthy() ? "{\"healthy\": true" : "{\"healthy\": false";
    body += ", \"state\": " + json_string(std::string(status::name_of(doc.state))) +
            ", \"problems\": [";
    for (std::size_t i = 0; i < v.problems.size(); ++i)
        body += (i ? ", " : "") + json_string(v.problems[i]);
    body += "]";
    if (failure_reason)
        body += ", \"failure_reason\": " + json_string(*failure_reason);
    body += "}";
    return json_response(v.healthy() ? 200 : 503, std::move(body));
}

void Routes::count(Outcome outcome) {
    board_.update([&](Counters& c) { ++c.webhooks[static_cast<std::size_t>(outcome)]; });
}

Response Routes::webhook(const Request& request) {
    // Read for each request, as the token file is: a rotated secret counts at once.
    const frame::Secret secret = frame::read_secret_file(secret_file_);
    if (!secret.usable()) {
        count(Outcome::no_secret);
        return not_found();
    }
    switch (authenticate(request, secret.value)) {
        case Auth::ok:
            break;
        case Auth::missing:
            count(Outcome::no_signature);
            return json_response(401, "{\"error\": \"unauthorized\"}");
        case Auth::bad:
            count(Outcome::bad_signature);
            return json_response(401, "{\"error\": \"unauthorized\"}");
    }
    switch (judge_event(request, branch_ref_)) {
        case Event::ping:
            count(Outcome::ping);
            return json_response(200, "{\"accepted\": false, \"reason\": \"ping\"}");
        case Event::bad_request:
            count(Outcome::bad_request);
            return json_response(400, "{\"error\": \"the body is not a JSON object\"}");
        case Event::other_ref:
            count(Outcome::other_ref);
            return json_response(200,
                                 "{\"accepted\": false, \"reason\": \"not the watched branch\"}");
        case Event::check:
            break;
    }
    const bool now = bell_.request(steady_now());
    board_.update([&](Counters& c) {
        ++c.webhooks[static_cast<std::size_t>(Outcome::accepted)];
        c.webhook_checks += now;
    });
    return json_response(202, now ? "{\"accepted\": true, \"check\": \"now\"}"
                                  : "{\"accepted\": true, \"check\": \"within a second\"}");
}

void Routes::tick(double now) {
    if (bell_.tick(now))
        board_.update([](Counters& c) { ++c.webhook_checks; });
}

}  // namespace shipwarden::http
