// The request reader. It accepts what clients send (CRLF or bare LF line ends) and refuses
// what would let a request mean two things: folded or malformed header lines, a repeated or
// malformed Content-Length, any Transfer-Encoding.
#include "ops/http/request.h"

#include <algorithm>

namespace shipwarden::http {
namespace {

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The end of the head: the offset just past its blank line, or npos.
std::size_t head_end(std::string_view data) {
    for (std::size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
        if (i + 1 < data.size() && data[i + 1] == '\n')
            return i + 2;
        if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n')
            return i + 3;
    }
    return std::string_view::npos;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const std::string* Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name)
            return &value;
    return nullptr;
}

RequestReader::Status RequestReader::fail(int status) {
    error_ = status;
    status_ = Status::bad;
    return status_;
}

RequestReader::Status RequestReader::feed(std::string_view bytes) {
    if (status_ == Status::bad || status_ == Status::done)
        return status_;
    if (in_body_) {
        const std::size_t take = std::min(bytes.size(), body_length_ - request_.body.size());
        request_.body.append(bytes.substr(0, take));
        // Bytes past the body would be a second request: this listener answers one.
        if (take < bytes.size())
            return fail(400);
        status_ = request_.body.size() == body_length_ ? Status::done : Status::head_done;
        return status_;
    }
    // Only what can still belong to the head is kept.
    const std::size_t room = head_limit - head_.size();
    const std::size_t before = head_.size();
    head_.append(bytes.substr(0, std::min(bytes.size(), room)));
    // A blank line may end in the bytes just added, or straddle the old and the new ones.
    const std::size_t search_from = before >= 2 ? before - 2 : 0;
    const std::size_t end = head_end(std::string_view(head_).substr(search_from));
    if (end == std::string_view::npos) {
        if (head_.size() >= head_limit)
            return fail(431);
        return status_ = Status::more;
    }
    const std::size_t head_size = search_from + end;
    // What came after the head, in this chunk, is the start of the body.
    const std::size_t consumed_here = head_size - before;
    const std::string rest(bytes.substr(std::min(consumed_here, bytes.size())));
    head_.resize(head_size);
    if (parse_head() == Status::bad)
        return status_;
    in_body_ = true;
    head_.clear();
    head_.shrink_to_fit();
    if (body_length_ == 0) {
        if (!rest.empty())
            return fail(400);
        return status_ = Status::done;
    }
    status_ = Status::head_done;
    if (!rest.empty())
        return feed(rest);
    return status_;
}

RequestReader::Status RequestReader::parse_head() {
    std::string_view head(head_);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < head.size();) {
        std::size_t nl = head.find('\n', start);
        if (nl == std::string_view::npos)
            nl = head.size();
        std::string_view line = head.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    if (lines.empty())
        return fail(400);
    // METHOD SP target SP HTTP/1.x
    const std::string_view line = lines[0];
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return fail(400);
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || target.empty() || target.front() != '/')
        return fail(400);
    if (version.substr(0, 7) != "HTTP/1." || version.size() != 8)
        return fail(version.substr(0, 5) == "HTTP/" ? 505 : 400);
    for (const char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return fail(400);
    request_.method = method;
    request_.target = target;
    request_.path = target.substr(0, target.find('?'));
    bool have_length = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view h = lines[i];
        const std::size_t colon = h.find(':');
        // A folded line (leading white space) or a name with white space is refused.
        if (colon == std::string_view::npos || !is_token(h.substr(0, colon)))
            return fail(400);
        std::string name = ascii_lower(h.substr(0, colon));
        const std::string_view value = trim(h.substr(colon + 1));
        for (const char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
                return fail(400);
        if (name == "transfer-encoding")
            return fail(501);
        if (name == "content-length") {
            const bool digits =
                !value.empty() && std::all_of(value.begin(), value.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
            if (have_length || !digits)
                return fail(400);
            // More than nine digits is beyond any body this listener takes.
            if (value.size() > 9)
                return fail(413);
            have_length = true;
            body_length_ = std::stoul(std::string(value));
            if (body_length_ > body_limit)
                return fail(413);
        }
        if (name == "expect" && ascii_lower(value) == "100-continue")
            expect_continue_ = true;
        request_.headers.emplace_back(std::move(name), value);
    }
    return Status::head_done;
}

}  // namespace shipwarden::http
