// A response of the listener: always complete in one buffer, always the last on its
// connection (Connection: close), never cached.
#pragma once

#include <string>

namespace shipwarden::http {

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::string extra_headers;  // whole lines, each ending in CRLF
    bool head_only = false;     // the answer to HEAD: the headers of GET, no body
};

// A JSON body (one line) with `status`.
Response json_response(int status, std::string body);

// The bytes on the wire.
std::string serialize(const Response& r);

// "\"...\"": a JSON string of UTF-8 text.
std::string json_string(const std::string& text);

}  // namespace shipwarden::http
