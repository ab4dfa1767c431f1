// Origin URL matching for the token step. The URL is taken apart rather than searched:
// "https://<host>.evil.example/" or "https://evil.example/?https://<host>/" must not match.
#include "git/origin_url.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "frame/error.h"
#include "frame/text.h"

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

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

bool plain_host(std::string_view host) {
    if (host.empty() || host.size() > 253)
        return false;
    for (const char c : host)
        if (!authority_char(static_cast<unsigned char>(c)) || c == ':')
            return false;
    return true;
}

// "443" for a host without a port: the default, which git's request then leaves out too.
std::pair<std::string, std::string> host_and_port(std::string_view authority) {
    const std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos)
        return {ascii_lower(authority), "443"};
    return {ascii_lower(authority.substr(0, colon)), std::string(authority.substr(colon + 1))};
}

}  // namespace

OriginCheck check_origin(PyObject* url, const std::string& code_host) {
    if (!PyUnicode_Check(url))
        return {OriginFit::other_scheme, {}, {}};
    const std::string u = frame::utf8_of(url);  // a lone surrogate as "?"
    if (u.rfind("https://", 0) != 0) {
        if (is_ssh_url(url))
            return {OriginFit::ssh, {}, {}};
        return {u.rfind("http://", 0) == 0 ? OriginFit::http : OriginFit::other_scheme, {}, {}};
    }
    if (u.find('@') != std::string::npos)
        return {OriginFit::user_info, {}, {}};
    const std::size_t end = u.find_first_of("/?#", 8);
    const std::string_view authority =
        std::string_view(u).substr(8, end == std::string::npos ? std::string::npos : end - 8);
    for (const char c : authority)
        if (!authority_char(static_cast<unsigned char>(c)))
            return {OriginFit::other_host, {}, {}};
    if (authority.find(':') != authority.rfind(':'))
        return {OriginFit::other_host, {}, {}};
    auto [host, port] = host_and_port(authority);
    auto [wanted_host, wanted_port] = host_and_port(code_host);
    if (host != wanted_host)
        return {OriginFit::other_host, plain_host(host) ? host : std::string(), {}};
    if (port != wanted_port)
        return {OriginFit::other_port, {}, port};
    return {OriginFit::https_on_host, {}, {}};
}

bool is_ssh_url(PyObject* url) {
    if (!PyUnicode_Check(url))
        return false;
    const std::string u = frame::utf8_of(url);  // a lone surrogate as "?"
    for (const char* scheme : {"ssh://", "git+ssh://", "ssh+git://"})
        if (u.rfind(scheme, 0) == 0)
            return true;
    if (u.find("://") != std::string::npos)
        return false;
    // git's short form: [user@]host:path, with no "/" before the ":" (else a local path).
    const std::size_t colon = u.find(':');
    return colon != std::string::npos && colon > 0 && u.find('/') > colon;
}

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
