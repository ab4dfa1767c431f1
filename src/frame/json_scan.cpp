// The JSON check: a recursive descent that builds nothing but the one member asked for.
#include "json_scan.h"

#include <cstdint>

namespace frame {
namespace {

// Walks the text once with a single index: run handles the top level, value picks the routine for
// the next character, and object and array call value again one level deeper. A parsing routine
// returns false at the first error, and its callers pass that up without resuming, so i_ need not
// be restored on failure. i_ stays at or below t_.size(), which the substr calls need because they
// throw beyond it.
class Scanner {
public:
    Scanner(std::string_view text, std::size_t max_depth) : t_(text), max_depth_(max_depth) {}

    JsonScan run(std::string_view name) {
        JsonScan out;
        space();
        // A top-level object is scanned directly, not through value, which passes no place to
        // store the wanted member.
        if (peek() == '{') {
            out.object = true;
            if (!object(0, name, &out.member))
                return {};
        } else if (!value(0)) {
            return {};
        }
        space();
        // Text left over after the value, as in "1 2", makes the whole input invalid; a fresh
        // result is then returned so that a member already found is not handed out.
        out.valid = i_ == t_.size();
        if (!out.valid)
            return {};
        return out;
    }

private:
    // The end of the text is -1; the cast to unsigned char keeps a 0xff byte from looking the same
    // where char is signed.
    int peek() const { return i_ < t_.size() ? static_cast<unsigned char>(t_[i_]) : -1; }

    void space() {
        while (i_ < t_.size() &&
               (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
            ++i_;
    }

    bool literal(std::string_view word) {
        if (t_.substr(i_, word.size()) != word)
            return false;
        i_ += word.size();
        return true;
    }

    bool digits() {
        const std::size_t start = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9')
            ++i_;
        return i_ > start;
    }

    // A leading 0 stands alone: for 01 this accepts the 0 and stops, and the caller then fails on
    // the 1, where it expects a comma, a closing bracket or the end. value also sends unexpected
    // characters and the end of the text here, and digits refuses them.
    bool number() {
        if (peek() == '-')
            ++i_;
        if (peek() == '0')
            ++i_;
        else if (!digits())
            return false;
        if (peek() == '.') {
            ++i_;
            if (!digits())
                return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-')
                ++i_;
            if (!digits())
                return false;
        }
        return true;
    }

    bool hex4(std::uint32_t& v) {
        if (i_ + 4 > t_.size())
            return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // For example, 0x20ac takes the three-byte branch and becomes e2 82 ac. Surrogates are not
    // refused, since string passes lone ones on: 0xd83d becomes ed a0 bd, which a strict UTF-8
    // decoder rejects.
    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // One UTF-8 sequence of a string's raw text, checked as RFC 3629 has it (no overlong
    // forms, no surrogates, nothing above U+10FFFF).
    bool utf8(std::string* out) {
        const auto b0 = static_cast<unsigned char>(t_[i_]);
        std::size_t n = 0;
        std::uint32_t cp = 0, min = 0;
        // The lead byte gives the number n of continuation bytes, the top bits of the code point
        // and the smallest value that needs this length. c0, c1 and f5 upwards are no lead bytes:
        // they could start only overlong forms or values above the Unicode range.
        if (b0 >= 0xc2 && b0 <= 0xdf) {
            n = 1, cp = b0 & 0x1fu, min = 0x80;
        } else if (b0 >= 0xe0 && b0 <= 0xef) {
            n = 2, cp = b0 & 0x0fu, min = 0x800;
        } else if (b0 >= 0xf0 && b0 <= 0xf4) {
            n = 3, cp = b0 & 0x07u, min = 0x10000;
        } else {
            return false;
        }
        // The last byte of the sequence is at i_ + n, so that index must lie inside the text.
        if (i_ + n >= t_.size())
            return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto b = static_cast<unsigned char>(t_[i_ + k]);
            if ((b & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (b & 0x3fu);
        }
        // Catches what the lead byte alone lets through: e0 80 80 decodes to 0, below the min of
        // 0x800, and f4 90 80 80 to 0x110000.
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        if (out != nullptr)
            out->append(t_.substr(i_, n + 1));
        i_ += n + 1;
        return true;
    }

    // A string at i_ (which is on its opening quote); its decoded text to `out` if given.
    bool string(std::string* out) {
        ++i_;
        while (i_ < t_.size()) {
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            // JSON allows control characters in a string only as escapes.
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                if (!utf8(out))
                    return false;
                continue;
            }
            if (c != '\\') {
                if (out != nullptr)
                    *out += static_cast<char>(c);
                ++i_;
                continue;
            }
            if (++i_ >= t_.size())
                return false;
            const char e = t_[i_++];
            char plain = 0;
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    plain = e;
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp))
                        return false;
                    // A surrogate pair is one character; a lone surrogate is kept as it is.
                    if (cp >= 0xd800 && cp <= 0xdbff && t_.substr(i_, 2) == "\\u") {
                        const std::size_t back = i_;
                        i_ += 2;
                        std::uint32_t low = 0;
                        if (!hex4(low))
                            return false;
                        if (low >= 0xdc00 && low <= 0xdfff)
                            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                        else
                            i_ = back;
                    }
                    if (out != nullptr)
                        put_utf8(*out, cp);
                    continue;
                }
                default:
                    return false;
            }
            if (out != nullptr)
                *out += plain;
        }
        return false;
    }

    // An object at i_; at the top level (`wanted` given) the member named `name` is kept.
    bool object(std::size_t depth, std::string_view name, std::optional<std::string>* wanted) {
        // depth counts the containers already open: with max_depth_ 2, [[1]] passes and [[[1]]]
        // fails, and with 0 no object or array passes. The limit bounds the recursion and with it
        // the stack.
        if (depth >= max_depth_)
            return false;
        ++i_;
        space();
        if (peek() == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            space();
            if (peek() != '"')
                return false;
            std::string key;
            if (!string(wanted != nullptr ? &key : nullptr))
                return false;
            space();
            if (peek() != ':')
                return false;
            ++i_;
            space();
            if (wanted != nullptr && key == name) {
                if (peek() == '"') {
                    std::string text;
                    if (!string(&text))
                        return false;
                    *wanted = std::move(text);
                } else {
                    if (!value(depth + 1))
                        return false;
                    wanted->reset();  // the last of repeated names counts, and it is no string
                }
            } else if (!value(depth + 1)) {
                return false;
            }
            space();
            if (peek() == ',') {
                // The loop now demands another key, so a trailing comma before the closing brace
                // fails.
                ++i_;
                continue;
            }
            if (peek() == '}') {
                ++i_;
                return true;
            }
            return false;
        }
    }

    bool array(std::size_t depth) {
        if (depth >= max_depth_)
            return false;
        ++i_;
        space();
        if (peek() == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            space();
            // The empty array was handled above, so a closing bracket here can only follow a
            // comma; value passes it to number, which refuses it.
            if (!value(depth + 1))
                return false;
            space();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() == ']') {
                ++i_;
                return true;
            }
            return false;
        }
    }

    bool value(std::size_t depth) {
        switch (peek()) {
            case '{':
                // Without a wanted pointer, a nested member of the same name is checked but not
                // kept.
                return object(depth, {}, nullptr);
            case '[':
                return array(depth);
            case '"':
                return string(nullptr);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }

    std::string_view t_;
    std::size_t i_ = 0;
    std::size_t max_depth_;
};

}  // namespace

// The member's text is a decoded copy, so the result does not depend on the caller's buffer after
// the return.
JsonScan scan_json(std::string_view text, std::string_view name, std::size_t max_depth) {
    return Scanner(text, max_depth).run(name);
}

}  // namespace frame
