// Whether an origin URL is an https address on the code-hosting host, by its parts.
#pragma once

#include <Python.h>

namespace shipwarden {
// True only for "https://" + host (case-insensitively, optionally ":443") + end, "/", "?" or
// "#", with no user information: a URL that merely contains the host text does not count.
bool is_code_host_https(PyObject* url, PyObject* host);
}  // namespace shipwarden
