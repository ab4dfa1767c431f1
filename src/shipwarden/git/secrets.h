// The access token's sources and the clearing of secrets from what is logged, in module state
// as C++ values. The token a network command gets is the module's `origin_credential`, or,
// once main() has switched one on (through the hook object), the token a token file holds at
// that moment. The runner asks here for each fetch and ls-remote; every room that logs git's
// error text or a command's output clears it here first.
#pragma once

#include <Python.h>

#include "frame/ref.h"
#include "git/token_file.h"

namespace shipwarden {

class Secrets {
public:
    // The part of `module`, kept in its state.
    static Secrets& of(PyObject* module);

    // Reads the token from the file at `path` (a str) for each network command from now on,
    // or, with nullptr, no longer; a file unusable already is reported now.
    void use_token_file(PyObject* globals, PyObject* path) { token_file_.use(globals, path); }

    // The token for one network command: the token file's, read now, when one is in use;
    // otherwise `origin_credential` (the module's, as the runner read it for this command).
    frame::Ref credential(PyObject* globals, frame::Ref origin_credential);

    // `text` cleared of every secret known now: the module's origin_credential, the token
    // last read from the token file, and the user information of URLs (git/redact.h).
    frame::Ref redact(PyObject* globals, PyObject* text);

private:
    TokenFile token_file_;
};

// Creates the module-state slot; called by the module body.
void init_secrets(PyObject* module);

}  // namespace shipwarden
