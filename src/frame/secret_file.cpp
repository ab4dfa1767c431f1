// Reading a secret file.
#include "secret_file.h"

#include <cerrno>

#include "regular_file.h"

namespace frame {
namespace {

// The range from tab to carriage return also takes in newline, vertical tab and form feed.
bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

Secret read_secret_file(const std::string& path, SecretForm form) {
    Secret r;
    // Returns a copy of `r`, so the stat data gathered so far goes out with the problem.
    auto failed = [&r](Secret::Problem problem, int error) {
        r.problem = problem;
        r.error = error;
        return r;
    };
    RegularFile file = read_regular_file(path.c_str(), max_secret_size, Links::follow);
    r.st = file.st;
    switch (file.problem) {
        case RegularFile::Problem::none:
            break;
        case RegularFile::Problem::cannot_open: {
            // The open failed, so file.st is still zero; asking by path still gives the mode of a
            // file that exists but may not be opened.
            if (::stat(path.c_str(), &r.st) != 0)
                r.st = {};
            // ENOTDIR means that a parent in the path is no directory, so the file cannot exist
            // either.
            const bool absent = file.error == ENOENT || file.error == ENOTDIR;
            return failed(absent ? Secret::Problem::missing : Secret::Problem::unreadable,
                          file.error);
        }
        case RegularFile::Problem::not_regular:
            return failed(Secret::Problem::not_regular, 0);
        case RegularFile::Problem::too_large:
            return failed(Secret::Problem::too_large, 0);
        case RegularFile::Problem::cannot_read:
            return failed(Secret::Problem::unreadable, file.error);
    }
    const std::string& content = file.data;
    // Nothing is trimmed here: a final newline stays part of the value.
    if (form == SecretForm::whole) {
        r.value = content;
        if (r.value.empty())
            return failed(Secret::Problem::empty, 0);
        return r;
    }
    // Trims both ends: " ab\n" gives begin 1 and end 3, so "ab". All blanks leave begin equal to
    // end, an empty value.
    std::size_t begin = 0, end = content.size();
    while (begin < end && is_space(content[begin]))
        ++begin;
    while (end > begin && is_space(content[end - 1]))
        --end;
    r.value = content.substr(begin, end - begin);
    if (r.value.empty())
        return failed(Secret::Problem::empty, 0);
    // Runs after the trimming, so only a break inside the value, as in "a\nb", is refused.
    if (r.value.find_first_of("\r\n") != std::string::npos)
        return failed(Secret::Problem::line_break, 0);
    if (r.value.find('\0') != std::string::npos)
        return failed(Secret::Problem::nul, 0);
    return r;
}

}  // namespace frame
