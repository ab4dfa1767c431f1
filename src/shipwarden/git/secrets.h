// The credentials' sources and the clearing of secrets from what is logged, in module state
// as C++ values. The token a network command gets is the module's `origin_credential`, or,
// once main() has switched one on (through the hook object), the token a token file holds at
// that moment; a deploy key switched on likewise goes to an ssh origin. The runner asks here
// for each fetch and ls-remote, and tells what became of it; every room that logs git's error
// text or a command's output clears it here first.
#pragma once

#include <Python.h>

#include <string>

#include "frame/private_dir.h"
#include "frame/ref.h"
#include "git/deploy_key.h"
#include "git/failure_reason.h"
#include "git/token_file.h"

namespace shipwarden {

// Which credential a network command was given.
enum class CredentialKind : unsigned char { none, token, token_file, deploy_key };

// What the latest network command ended with.
struct NetworkOutcome {
    bool ran = false;  // a network command ended since forget_network()
    bool failed = false;
    FailureReason reason = FailureReason::other;
    Refusal refusal = Refusal::none;  // what the host refused of what it was given
    CredentialKind given = CredentialKind::none;
    std::string digest;  // of the credential given: tells one token or key from the next
};

class Secrets {
public:
    // The part of `module`, kept in its state.
    static Secrets& of(PyObject* module);

    // Reads the token from the file at `path` (a str) for each network command from now on,
    // or, with nullptr, no longer; a file unusable already is reported now.
    void use_token_file(PyObject* globals, PyObject* path) { token_file_.use(globals, path); }
    // Where the token goes, as code_host_named gives it (empty: the module's `_CODE_HOST`, read
    // at each use), and the user name it goes with (empty: x-access-token).
    void set_code_host(std::string host, std::string user);
    // Hands the deploy key (file-system bytes; empty: none) and its known hosts to each network
    // command from now on; a file unusable already is reported now.
    void use_deploy_key(PyObject* globals, std::string key, std::string known_hosts) {
        deploy_key_.use(globals, std::move(key), std::move(known_hosts));
    }

    // The token for one network command: the token file's, read now, when one is in use;
    // otherwise `origin_credential` (the module's, as the runner read it for this command).
    frame::Ref credential(PyObject* globals, frame::Ref origin_credential);

    // The environment of one network command, with what applies of the token and the deploy
    // key, their files in `dir`; an empty Ref when neither applies (the watcher's own
    // environment, unchanged). The environment variable of the contract's token is taken out:
    // git has no use for it.
    frame::Ref network_environment(PyObject* globals, frame::Ref origin_credential,
                                   frame::PrivateDir& dir);
    // The network command that network_environment() was asked for ended with (rc, err).
    void network_ended(PyObject* rc, PyObject* err);
    const NetworkOutcome& last_network() const noexcept { return last_; }
    void forget_network() noexcept { last_ = NetworkOutcome{}; }

    // The digest of the credential the next network command would be given, read now without
    // a line about it (empty: none): a changed token or key reads differently.
    std::string credential_digest_now(PyObject* globals);
    // The code host as lines name it: the configured one, else the module's `_CODE_HOST`.
    frame::Ref code_host_shown(PyObject* globals);
    const TokenFile& token_file() const noexcept { return token_file_; }
    const DeployKey& deploy_key() const noexcept { return deploy_key_; }

    // `text` cleared of every secret known now: the module's origin_credential, the token
    // last read from the token file, and the user information of URLs (git/redact.h).
    frame::Ref redact(PyObject* globals, PyObject* text);

private:
    frame::Ref host(PyObject* globals);

    TokenFile token_file_;
    DeployKey deploy_key_;
    std::string code_host_, user_;
    NetworkOutcome pending_, last_;
};

// Creates the module-state slot; called by the module body.
void init_secrets(PyObject* module);

}  // namespace shipwarden
