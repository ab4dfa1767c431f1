// A JSON check without the interpreter: whether a text is one JSON value (RFC 8259, UTF-8),
// and the string members of its top-level object. For reading requests on a thread that
// never takes the GIL; nesting is bounded, so a hostile text cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace frame {

struct JsonScan {
    bool valid = false;
    bool object = false;  // the top-level value is an object
    // The top-level member named as asked, when it is a string (the last one, as Python's
    // json module keeps the last of repeated names), decoded to UTF-8.
    std::optional<std::string> member;
};

// `text` checked whole; `name` the top-level member wanted. Deeper nesting than `max_depth`
// counts as invalid.
JsonScan scan_json(std::string_view text, std::string_view name, std::size_t max_depth = 64);

}  // namespace frame
