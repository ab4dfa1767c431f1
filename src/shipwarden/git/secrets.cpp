// The token's sources and the redaction of known secrets.
#include "git/secrets.h"

#include <string>
#include <vector>

#include "frame/call.h"
#include "frame/error.h"
#include "frame/state_object.h"
#include "functions.h"
#include "git/redact.h"
#include "names.h"

namespace shipwarden {
using frame::Ref;

namespace {
constexpr const char* state_name = "shipwarden._secrets";
}  // namespace

Secrets& Secrets::of(PyObject* module) {
    return frame::state_object<Secrets>(module, secrets_slot, state_name);
}

void init_secrets(PyObject* module) {
    frame::make_state_object<Secrets>(module, secrets_slot, state_name);
}

Ref Secrets::credential(PyObject* globals, Ref origin_credential) {
    if (token_file_.in_use())
        return token_file_.read(globals);
    return origin_credential;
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
    if (!token_file_.last_token().empty())
        tokens.push_back(token_file_.last_token());
    return redact_secrets(text, tokens);
}

}  // namespace shipwarden
