// Origin URL matching for the token step. The URL is taken apart rather than searched:
// "https://<host>.evil.example/" or "https://evil.example/?https://<host>/" must not match.
#include "git/origin_url.h"

#include <cstring>

namespace shipwarden {
namespace {

Py_UCS4 ascii_lower(Py_UCS4 c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Characters a plain host name with a port may hold; anything else (blanks, backslashes,
// percent escapes, brackets) makes the address something we do not hand the token to.
bool authority_char(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':';
}

// text[start:start+len(ascii)] == ascii, exactly.
bool has_at(PyObject* text, Py_ssize_t start, const char* ascii) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; ascii[i] != '\0'; ++i)
        if (start + i >= n ||
            PyUnicode_READ_CHAR(text, start + i) != static_cast<Py_UCS4>(ascii[i]))
            return false;
    return true;
}

// authority equals host + suffix, host compared with ASCII case folding (as git and the
// resolver do; full Unicode lowering would map look-alike letters onto ASCII ones).
bool authority_is(PyObject* url, Py_ssize_t begin, Py_ssize_t end, PyObject* host,
                  const char* suffix) {
    const Py_ssize_t host_len = PyUnicode_GET_LENGTH(host);
    const Py_ssize_t suffix_len = static_cast<Py_ssize_t>(std::strlen(suffix));
    if (end - begin != host_len + suffix_len)
        return false;
    for (Py_ssize_t i = 0; i < host_len; ++i)
        if (ascii_lower(PyUnicode_READ_CHAR(url, begin + i)) !=
            ascii_lower(PyUnicode_READ_CHAR(host, i)))
            return false;
    return has_at(url, begin + host_len, suffix);
}

}  // namespace

bool is_code_host_https(PyObject* url, PyObject* host) {
    if (!PyUnicode_Check(url) || !PyUnicode_Check(host) || PyUnicode_GET_LENGTH(host) == 0)
        return false;
    if (!has_at(url, 0, "https://"))
        return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(url);
    // An "@" anywhere means the address carries (or could be read as carrying) user info.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ_CHAR(url, i) == '@')
            return false;
    const Py_ssize_t begin = 8;
    Py_ssize_t end = begin;
    for (; end < n; ++end) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(url, end);
        if (c == '/' || c == '?' || c == '#')
            break;
        if (!authority_char(c))
            return false;
    }
    return authority_is(url, begin, end, host, "") || authority_is(url, begin, end, host, ":443");
}

}  // namespace shipwarden
