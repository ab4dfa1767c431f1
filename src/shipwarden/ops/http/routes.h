// The endpoints: GET /healthz and /readyz (200 or 503 with a short JSON verdict), GET
// /metrics, and POST /webhook when a secret is configured (404 otherwise, as for any other
// path). Answered on the listener's thread from the published status document and the
// counters.
#pragma once

#include <string>

#include "ops/http/board.h"
#include "ops/http/listener.h"
#include "ops/http/webhook.h"
#include "ops/status/published.h"

namespace shipwarden::http {

class Routes final : public Service {
public:
    // `secret_file`: file-system bytes, empty for no webhook; `wake_fd`: the doorbell's.
    Routes(Board& board, const status::Published& published, std::string branch,
           std::string secret_file, int wake_fd);

    Response answer(const Request& request) override;
    double due() const override { return bell_.due(); }
    void tick(double now) override;

private:
    Response probe(bool liveness);
    Response webhook(const Request& request);
    void count(Outcome outcome);

    Board& board_;
    const status::Published& published_;
    std::string branch_ref_;
    std::string secret_file_;
    Doorbell bell_;
};

}  // namespace shipwarden::http
