// The access token kept in a file (QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE), as orchestrators hand
// out secrets. The file is read afresh for every network command, so a rotated secret is used
// by the next fetch and no token is held between commands. main() puts the file's path in the
// module's `_token_file` when the token applies to the origin; None means the file is not used.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "frame/ref.h"

namespace shipwarden {

// The credential a network command gets: the token the file holds now when the module's
// `_token_file` is a path (None when the file holds no usable token: why is logged once,
// until the file changes), otherwise `credential` (the module's origin_credential) itself.
frame::Ref network_credential(PyObject* module, PyObject* globals, frame::Ref credential);

// The token-file part of main's token step, for a file the token applies to (`path`, a str)
// or none (nullptr): sets `_token_file`, forgets earlier reports and reports a file that is
// unusable already at start.
void use_token_file(PyObject* module, PyObject* globals, PyObject* path);

// The token the file named by `_token_file` holds now, without reporting anything, or an
// empty Ref; for scrubbing it from git's error text.
frame::Ref current_file_token(PyObject* globals);

// The secret a file (file-system bytes) holds now, read as the token file is, without the
// interpreter and without reporting anything: for other secrets kept the same way (the
// webhook's). Nothing when the file holds no usable secret.
std::optional<std::string> read_secret_file(const std::string& path);

}  // namespace shipwarden
