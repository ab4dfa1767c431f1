// Commit ids as every room handles them: the text of an id object, whether a text is an id git
// prints, and the short form the log lines show.
#pragma once

#include <Python.h>

#include <string>

#include "frame/ref.h"

namespace shipwarden {

// The text of a commit id object, for comparing ids (empty for what is not a str).
std::string head_text(PyObject* head);

// Whether `text` looks like a commit id as git prints it (40 or 64 lowercase hex digits).
// Anything else read from a file or a remote is ignored, so that it never reaches git's
// command line as an option.
bool is_commit_id(const std::string& text);

// head[:8]: a commit id as the log lines show it.
frame::Ref short_id(PyObject* head);
frame::Ref short_id(const std::string& head);

}  // namespace shipwarden
