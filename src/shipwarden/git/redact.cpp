// Secret redaction of git error text. The work is done on the UTF-8 form of the text
// (surrogates passed through, so any str round-trips exactly); the original object is
// handed back untouched when nothing was found.
#include "git/redact.h"

#include <string>
#include <string_view>

#include "frame/error.h"
#include "frame/text.h"

namespace shipwarden {
namespace {
using frame::Ref;

unsigned byte(char c) {
    return static_cast<unsigned char>(c);
}

std::string base64(std::string_view in) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const unsigned v = byte(in[i]) << 16 | byte(in[i + 1]) << 8 | byte(in[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    if (const std::size_t rest = in.size() - i; rest > 0) {
        unsigned v = byte(in[i]) << 16;
        if (rest == 2)
            v |= byte(in[i + 1]) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string_view unpadded(std::string_view b64) {
    while (!b64.empty() && b64.back() == '=')
        b64.remove_suffix(1);
    return b64;
}

bool replace_all(std::string& s, std::string_view needle) {
    if (needle.empty())
        return false;
    const std::string_view mark = secret_mark;
    bool found = false;
    for (std::size_t pos = s.find(needle); pos != std::string::npos;
         pos = s.find(needle, pos + mark.size())) {
        s.replace(pos, needle.size(), mark);
        found = true;
    }
    return found;
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// Where a URL's authority stops: the path, query or fragment, or the end of the URL as it
// sits in running text (blank, quote, angle bracket).
bool ends_authority(char c) {
    return std::string_view("/?#'\"<>` \t\n\r\f\v").find(c) != std::string_view::npos;
}

bool is_http(std::string_view scheme) {
    std::string lower(scheme);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower == "http" || lower == "https";
}

// scheme://userinfo@host -> scheme://***@host, for a user:password pair in any scheme and
// for any user part of an http(s) URL (ssh://git@host keeps its harmless user name).
bool redact_userinfo(std::string& s) {
    bool found = false;
    for (std::size_t sep = s.find("://"); sep != std::string::npos; sep = s.find("://", sep + 3)) {
        std::size_t start = sep;
        while (start > 0 && is_scheme_char(s[start - 1]))
            --start;
        if (start == sep)
            continue;
        const std::size_t begin = sep + 3;
        std::size_t end = begin;
        while (end < s.size() && !ends_authority(s[end]))
            ++end;
        const std::size_t at = std::string_view(s).substr(begin, end - begin).rfind('@');
        if (at == std::string_view::npos || at == 0)
            continue;
        const std::string_view userinfo = std::string_view(s).substr(begin, at);
        if (userinfo == secret_mark)
            continue;
        if (userinfo.find(':') == std::string_view::npos &&
            !is_http(std::string_view(s).substr(start, sep - start)))
            continue;
        s.replace(begin, at, secret_mark);
        found = true;
    }
    return found;
}

// Every form of `token` in `s`, as git would send it or a server could echo it.
bool redact_token(std::string& s, const std::string& token) {
    if (token.empty())
        return false;
    // Longest forms first, so that a shorter one never splits a longer one; the unpadded
    // base64 forms catch encodings cut before their '=' padding.
    const std::string basic = base64("x-access-token:" + token);
    const std::string bare = base64(token);
    const std::string_view forms[] = {basic, unpadded(basic), bare, unpadded(bare), token};
    bool found = false;
    for (std::string_view form : forms)
        found |= replace_all(s, form);
    return found;
}

}  // namespace

Ref redact_secrets(PyObject* text, std::span<const std::string> tokens) {
    if (!PyUnicode_CheckExact(text))
        return Ref::borrow(text);
    std::string s = frame::utf8_of(text, "surrogatepass");
    bool changed = redact_userinfo(s);
    for (const std::string& token : tokens)
        changed |= redact_token(s, token);
    if (!changed)
        return Ref::borrow(text);
    return frame::check(
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
}

}  // namespace shipwarden
