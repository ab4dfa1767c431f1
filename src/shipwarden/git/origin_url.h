// Whether an origin URL is an https address on the code-hosting host, by its parts.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

namespace shipwarden {
// True only for "https://" + host (case-insensitively, optionally ":443") + end, "/", "?" or
// "#", with no user information: a URL that merely contains the host text does not count.
bool is_code_host_https(PyObject* url, PyObject* host);

// How an origin URL fits a code host (as settings.h's code_host_named gives it), for saying why a
// token is not used: the first of these that holds.
enum class OriginFit {
    https_on_host,  // the token applies (as is_code_host_https decides)
    ssh,            // ssh://, git+ssh://, ssh+git:// or host:path
    http,           // plain http://
    other_scheme,   // a local path, file://, git://, ...
    user_info,      // https://user@...: git would ask for that user's password
    other_host,     // `host` holds the URL's host when it is a plain host name
    other_port,     // `port` holds the URL's port ("" when it writes none after ":")
};
struct OriginCheck {
    OriginFit fit;
    std::string host, port;
};
OriginCheck check_origin(PyObject* url, const std::string& code_host);

// Whether git reaches the URL over ssh.
bool is_ssh_url(PyObject* url);
}  // namespace shipwarden
