// Reading one HTTP/1.x request from the bytes a connection delivers, within fixed bounds:
// the request line and headers at most head_limit bytes, a body at most body_limit bytes and
// only with a Content-Length (no chunked bodies). Nothing is buffered beyond those bounds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shipwarden::http {

inline constexpr std::size_t head_limit = 8 * 1024;
inline constexpr std::size_t body_limit = 1024 * 1024;

struct Request {
    std::string method, target, path;                          // path: the target without its query
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The value of the header `name` (lower case), or nullptr; a repeated header gives the
    // first.
    const std::string* header(std::string_view name) const;
};

// Header names and the values compared without regard to case, in ASCII.
std::string ascii_lower(std::string_view s);

class RequestReader {
public:
    enum class Status { more, head_done, done, bad };

    // Takes the next bytes. `head_done` once the head is complete and a body is still to
    // come (body_length() bytes); `done` when the whole request is there; `bad` with
    // error_status() the status to answer (400, 413, 431, 501, 505).
    Status feed(std::string_view bytes);

    const Request& request() const { return request_; }
    std::size_t body_length() const { return body_length_; }
    bool expects_continue() const { return expect_continue_; }
    int error_status() const { return error_; }
    // Bytes held now, head or body.
    std::size_t buffered() const { return head_.size() + request_.body.size(); }

private:
    Status fail(int status);
    Status parse_head();

    std::string head_;
    Request request_;
    std::size_t body_length_ = 0;
    bool in_body_ = false, expect_continue_ = false;
    Status status_ = Status::more;
    int error_ = 0;
};

}  // namespace shipwarden::http
