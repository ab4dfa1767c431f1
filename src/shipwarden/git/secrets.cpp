// The credentials' sources and the redaction of known secrets.
#include "git/secrets.h"

#include <string>
#include <vector>

#include "frame/call.h"
#include "frame/error.h"
#include "frame/sha256.h"
#include "frame/state_object.h"
#include "frame/text.h"
#include "functions.h"
#include "git/credential.h"
#include "git/redact.h"
#include "names.h"
#include "settings.h"

namespace shipwarden {
using frame::Ref;

namespace {
constexpr const char* state_name = "shipwarden._secrets";
constexpr const char* default_user = "x-access-token";

// The digest is the hex SHA-256 of the token's UTF-8 bytes. None, or anything that is not a str,
// gives an empty string, which the callers treat as no credential.
std::string token_digest(PyObject* token) {
    if (token == Py_None || !PyUnicode_Check(token))
        return {};
    // A token file's bytes that don't decode become lone surrogates in the str; strict UTF-8
    // encoding would raise on those.
    return frame::to_hex(frame::sha256(frame::utf8_of(token, "surrogatepass")));
}

}  // namespace

Secrets& Secrets::of(PyObject* module) {
    return frame::state_object<Secrets>(module, secrets_slot, state_name);
}

void init_secrets(PyObject* module) {
    frame::make_state_object<Secrets>(module, secrets_slot, state_name);
}

void Secrets::set_code_host(std::string host, std::string user) {
    code_host_ = std::move(host);
    user_ = std::move(user);
}

Ref Secrets::host(PyObject* globals) {
    if (!code_host_.empty())
        return frame::from_utf8(code_host_.c_str());
    return frame::global(globals, n::code_host);  // read at each use: tests rebind it
}

Ref Secrets::code_host_shown(PyObject* globals) {
    return frame::str_of(host(globals).get());
}

// A token file in use wins even when it can't be read: the result is then None, with no fallback
// to `origin_credential`.
Ref Secrets::credential(PyObject* globals, Ref origin_credential) {
    if (token_file_.in_use())
        return token_file_.read(globals);
    return origin_credential;
}

// What is handed out is noted in `pending_`, which network_ended() later turns into the outcome,
// so the two calls go in pairs.
Ref Secrets::network_environment(PyObject* globals, Ref origin_credential, frame::PrivateDir& dir) {
    pending_ = NetworkOutcome{};
    // Taken before credential(), whose read may log and so run Python code.
    const bool from_file = token_file_.in_use();
    Ref token = credential(globals, std::move(origin_credential));
    if (token.get() == Py_None && !deploy_key_.in_use())
        return {};
    Ref os = frame::global(globals, n::os);
    Ref environ = frame::getattr(os.get(), n::environ);
    // A fresh dict, so that the changes below never reach `os.environ`.
    Ref env = frame::check(PyDict_New());
    frame::check_status(PyDict_Merge(env.get(), environ.get(), 1));
    frame::check_status(PyDict_PopString(env.get(), setting::git_token.name, nullptr));
    if (token.get() != Py_None) {
        Ref user = frame::from_utf8(user_.empty() ? default_user : user_.c_str());
        // When no token was added, `pending_` keeps `none`, and a failure is not counted as a
        // refusal of the token.
        if (add_token(env.get(), token.get(), host(globals).get(), user.get(), dir)) {
            pending_.given = from_file ? CredentialKind::token_file : CredentialKind::token;
            pending_.digest = token_digest(token.get());
        }
    }
    // Comes after the token: with both given, the key's digest and kind replace the token's.
    if (deploy_key_.in_use()) {
        pending_.digest = deploy_key_.add_to(globals, env.get(), dir);
        pending_.given = CredentialKind::deploy_key;
    }
    return env;
}

void Secrets::network_ended(PyObject* rc, PyObject* err) {
    // Emptied before the comparison below, which can raise; `last_` then keeps the previous
    // outcome.
    NetworkOutcome outcome = std::move(pending_);
    pending_ = NetworkOutcome{};
    outcome.ran = true;
    Ref zero = frame::from_long(0);
    // Any nonzero status is a failure: 128 as well as a negative one such as -15.
    outcome.failed = frame::check_status(PyObject_RichCompareBool(rc, zero.get(), Py_NE)) != 0;
    if (outcome.failed) {
        const std::string text = frame::utf8_of(err);
        outcome.reason = classify_git_error(text);
        outcome.refusal = outcome.given == CredentialKind::none ? Refusal::none : refusal_in(text);
    }
    last_ = std::move(outcome);
}

std::string Secrets::credential_digest_now(PyObject* globals) {
    // The deploy key comes first because its digest also wins in network_environment().
    if (deploy_key_.in_use())
        return deploy_key_.peek();
    if (token_file_.in_use()) {
        const std::string token = token_file_.peek();
        // Without this an unusable file would yield the digest of an empty str, which is not
        // empty.
        if (token.empty())
            return {};
        // As the token's str, which the command's digest is taken of.
        return token_digest(frame::check(PyUnicode_DecodeFSDefaultAndSize(
                                             token.data(), static_cast<Py_ssize_t>(token.size())))
                                .get());
    }
    Ref credential = frame::global(globals, n::origin_credential);
    return token_digest(credential.get());
}

Ref Secrets::redact(PyObject* globals, PyObject* text) {
    std::vector<std::string> tokens;
    if (Ref credential = frame::dict_get(globals, n::origin_credential);
        credential && PyUnicode_Check(credential.get())) {
        Ref bytes =
            frame::check(PyUnicode_AsEncodedString(credential.get(), "utf-8", "surrogatepass"));
        tokens.emplace_back(PyBytes_AS_STRING(bytes.get()),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    }
    // Set by read() alone; peek() leaves it as it was.
    if (!token_file_.last_token().empty())
        tokens.push_back(token_file_.last_token());
    return redact_secrets(text, tokens);
}

}  // namespace shipwarden
