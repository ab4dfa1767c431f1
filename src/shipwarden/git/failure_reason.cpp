// Reading git's, curl's and ssh's error text. Checked in this order: a refusal or a host that
// could not be trusted reads as authentication even where a broken connection follows it in
// the same text (ssh's "Could not read from remote repository." ends every ssh failure).
#include "git/failure_reason.h"

#include <initializer_list>

namespace shipwarden {
namespace {

bool has_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles)
        if (text.find(n) != std::string_view::npos)
            return true;
    return false;
}

}  // namespace

Refusal refusal_in(std::string_view err) {
    if (has_any(err, {"Host key verification failed", "REMOTE HOST IDENTIFICATION HAS CHANGED"}))
        return Refusal::host_key;
    if (has_any(err, {"Authentication failed for", "The requested URL returned error: 401",
                      "The requested URL returned error: 403", "Permission denied (publickey",
                      "HTTP Basic: Access denied"}))
        return Refusal::credential;
    return Refusal::none;
}

FailureReason classify_git_error(std::string_view err) {
    if (refusal_in(err) != Refusal::none ||
        has_any(err, {"could not read Username", "could not read Password",
                      "terminal prompts disabled", "Permission denied (",
                      // The host's certificate: its identity, as a host key is over ssh.
                      "certificate verification failed", "certificate signer not trusted",
                      "SSL certificate problem", "does not match target host name",
                      "no alternative certificate subject name matches"}))
        return FailureReason::authentication;
    if (has_any(err, {"Could not resolve host",
                      "Could not resolve hostname",
                      "Name or service not known",
                      "Temporary failure in name resolution",
                      "Failed to connect to",
                      "Couldn't connect to server",
                      "Could not connect to server",
                      "Connection refused",
                      "Connection timed out",
                      "Connection reset",
                      "Connection closed",
                      "Operation timed out",
                      "timed out after",
                      "Network is unreachable",
                      "No route to host",
                      "banner exchange",
                      "handshake failed",
                      "gnutls_handshake",
                      "SSL_connect",
                      "TLS connect error",
                      "unexpected TLS packet",
                      "Recv failure",
                      "Send failure",
                      "early EOF"}))
        return FailureReason::network;
    return FailureReason::other;
}

}  // namespace shipwarden
