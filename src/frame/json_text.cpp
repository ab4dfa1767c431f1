// JsonText and float_repr.
#include "json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

namespace frame {

// Builds JSON text by appending to one string, with a stack that holds a flag per open object
// saying whether it has a member yet. open pushes a flag and close pops it, key reads it to decide
// on a comma, and the stack's height gives the indentation. The value writers append their own
// text and nothing else, so the caller must put a key before each member's value and match every
// close with an open. float_repr, which number uses, rearranges the digits of std::to_chars.
std::string float_repr(double v) {
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "Infinity" : "-Infinity";
    // The shortest round-trip digits, as d.ddde±x; repr places the point by the same rule as
    // the interpreter: an exponent when the point would sit 4 or more places before the first
    // digit or 16 or more after it.
    char sci[64];
    const auto [end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    if (ec != std::errc())
        return "NaN";  // not reached: 64 characters hold every double
    const std::string_view text(sci, static_cast<std::size_t>(end - sci));
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    // std::from_chars rejects a leading plus, so it is skipped here; a minus is left for it to
    // read.
    const std::string_view exp_text = text.substr(e + (text[e + 1] == '+' ? 2 : 1));
    int exponent = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    std::string out;
    if (mantissa.starts_with('-')) {
        out = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;
    const int point = exponent + 1;  // digits before the decimal point
    const int n = static_cast<int>(digits.size());
    // 1e-05 has exponent -5 and point -4, so it keeps the exponent; 1e+16 has point 17 and does
    // too.
    if (point <= -4 || point > 16) {
        out += digits[0];
        if (n > 1)
            out.append(".").append(digits, 1);
        char exp[16];
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + exp;
    }
    // 0.0001 has point -3, which puts three zeros between "0." and the digit.
    if (point <= 0)
        return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    // The digits end before the point: 1500.0 has digits "15" and point 4, so two zeros and ".0"
    // follow. Zero comes through here as "0.0".
    if (point >= n)
        return out + digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
    return out + digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
}

void JsonText::newline(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

JsonText& JsonText::open() {
    out_ += '{';
    has_members_.push_back(false);
    return *this;
}

JsonText& JsonText::close() {
    const bool any = has_members_.back();
    // Popped before the newline, so the brace lines up with the enclosing level; an empty object
    // stays "{}".
    has_members_.pop_back();
    if (any && indent_ >= 0)
        newline(has_members_.size());
    out_ += '}';
    return *this;
}

JsonText& JsonText::key(std::string_view name) {
    if (has_members_.back())
        out_ += indent_ >= 0 ? "," : ", ";
    has_members_.back() = true;
    if (indent_ >= 0)
        newline(has_members_.size());
    string(name);
    out_ += ": ";
    return *this;
}

JsonText& JsonText::string(std::string_view bytes) {
    out_ += '"';
    for (const char c : bytes) {
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            default:
                // Compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up are
                // negative and would be escaped as control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
                    out_ += esc;
                } else {
                    out_ += c;
                }
        }
    }
    out_ += '"';
    return *this;
}

JsonText& JsonText::integer(long long v) {
    out_ += std::to_string(v);
    return *this;
}

JsonText& JsonText::number(double v) {
    out_ += float_repr(v);
    return *this;
}

JsonText& JsonText::boolean(bool v) {
    out_ += v ? "true" : "false";
    return *this;
}

JsonText& JsonText::null() {
    out_ += "null";
    return *this;
}

std::string JsonText::take() {
    // Objects still open are forgotten too, so the next text starts at depth zero.
    has_members_.clear();
    return std::exchange(out_, {});
}

}  // namespace frame
