// Keeping secrets out of log lines: git's error text can quote the remote's URL or echo
// what it sent, so every git error the watcher logs passes through here first.
#pragma once

#include <Python.h>

#include <span>
#include <string>

#include "frame/ref.h"

namespace shipwarden {

// The mark that stands in for a removed secret.
inline constexpr const char* secret_mark = "***";

// `text` with every secret replaced by the mark: each of `tokens` (UTF-8; raw, and base64 of
// "x-access-token:<token>" and of the bare token, as git would send them) and the user
// information of URLs (`scheme://user:pass@host`, and any user part of an http(s) URL, where it
// commonly is a token). Text without a secret, and anything that is not exactly a str, comes
// back as the very same object. Which tokens are secret Secrets::redact knows (git/secrets.h).
frame::Ref redact_secrets(PyObject* text, std::span<const std::string> tokens);

}  // namespace shipwarden
