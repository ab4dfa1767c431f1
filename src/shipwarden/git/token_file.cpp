// Reading the token file. The file is opened without following it into a FIFO's wait or a
// device's endless stream (non-blocking open, regular files only, a size limit), its content
// stripped of surrounding white space as a secret file usually ends in a newline. A problem is
// logged once per state of the file: its identity, size and times, and what is wrong with it.
// Nothing of the content is ever part of a message.
#include "git/token_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/fspath.h"
#include "frame/regular_file.h"
#include "frame/text.h"
#include "names.h"

namespace shipwarden {
namespace {
using frame::Ref;

// Far beyond any access token; a larger file is not what the setting meant to name.
constexpr std::size_t max_size = 64 * 1024;

enum class Problem { none, missing, unreadable, not_regular, too_large, empty, line_break, nul };

struct Reading {
    Problem problem = Problem::none;
    int error = 0;
    struct stat st = {};
    std::string token;
};

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

Reading read_token_file(const std::string& path) {
    Reading r;
    auto failed = [&r](Problem problem, int error) {
        r.problem = problem;
        r.error = error;
        return r;
    };
    // Links are followed: orchestrators mount a secret as a link into a folder they swap.
    frame::RegularFile file =
        frame::read_regular_file(path.c_str(), max_size, frame::Links::follow);
    r.st = file.st;
    switch (file.problem) {
        case frame::RegularFile::Problem::none:
            break;
        case frame::RegularFile::Problem::cannot_open: {
            // The file's identity, where it has one, tells a later change apart (a chmod).
            if (::stat(path.c_str(), &r.st) != 0)
                r.st = {};
            const bool absent = file.error == ENOENT || file.error == ENOTDIR;
            return failed(absent ? Problem::missing : Problem::unreadable, file.error);
        }
        case frame::RegularFile::Problem::not_regular:
            return failed(Problem::not_regular, 0);
        case frame::RegularFile::Problem::too_large:
            return failed(Problem::too_large, 0);
        case frame::RegularFile::Problem::cannot_read:
            return failed(Problem::unreadable, file.error);
    }
    const std::string& content = file.data;
    std::size_t begin = 0, end = content.size();
    while (begin < end && is_space(content[begin]))
        ++begin;
    while (end > begin && is_space(content[end - 1]))
        --end;
    r.token = content.substr(begin, end - begin);
    if (r.token.empty())
        return failed(Problem::empty, 0);
    // A line break would let the token add lines to git's credential protocol; the
    // environment that carries it cannot hold a NUL.
    if (r.token.find_first_of("\r\n") != std::string::npos)
        return failed(Problem::line_break, 0);
    if (r.token.find('\0') != std::string::npos)
        return failed(Problem::nul, 0);
    return r;
}

Ref token_str(const std::string& token) {
    return frame::check(
        PyUnicode_DecodeFSDefaultAndSize(token.data(), static_cast<Py_ssize_t>(token.size())));
}

// What was wrong and with which state of the file, as bytes to compare with the last report.
std::string problem_key(const Reading& r) {
    struct Key {
        int problem, error;
        dev_t dev;
        ino_t ino;
        off_t size;
        long long mtime_s, mtime_ns, ctime_s, ctime_ns;
    } key;
    std::memset(&key, 0, sizeof key);  // padding too: the bytes are compared whole
    key.problem = static_cast<int>(r.problem);
    key.error = r.error;
    key.dev = r.st.st_dev;
    key.ino = r.st.st_ino;
    key.size = r.st.st_size;
    key.mtime_s = r.st.st_mtim.tv_sec;
    key.mtime_ns = r.st.st_mtim.tv_nsec;
    key.ctime_s = r.st.st_ctim.tv_sec;
    key.ctime_ns = r.st.st_ctim.tv_nsec;
    return std::string(reinterpret_cast<const char*>(&key), sizeof key);
}

void describe(frame::Text& t, const Reading& r) {
    switch (r.problem) {
        case Problem::none:
            break;
        case Problem::missing:
            t << "is missing";
            break;
        case Problem::unreadable:
            t << "cannot be read (" << std::strerror(r.error) << ")";
            break;
        case Problem::not_regular:
            t << "is not a regular file";
            break;
        case Problem::too_large:
            t << "is larger than ";
            t.decimal(static_cast<long long>(max_size)) << " bytes";
            break;
        case Problem::empty:
            t << "is empty";
            break;
        case Problem::line_break:
            t << "holds a line break inside the token";
            break;
        case Problem::nul:
            t << "holds a NUL byte";
            break;
    }
}

// One line when the file turns unusable or changes while unusable, one when it is usable
// again; nothing while it stays as it was. `key` is settled before the log call, which may run
// any Python code.
void report(PyObject* globals, const std::string& path, std::string& key, const Reading& r) {
    frame::Text message;
    message << "Token file " << fs_str(path) << " ";
    if (r.problem == Problem::none) {
        if (key.empty())
            return;
        key.clear();
        message << "holds a token again, fetching with it";
    } else {
        std::string now = problem_key(r);
        if (now == key)
            return;
        key = std::move(now);
        describe(message, r);
        message << ", fetching without a credential";
    }
    shipwarden::log(globals, message.finish().get());
}

}  // namespace

void TokenFile::use(PyObject* globals, PyObject* path) {
    report_key_.clear();
    last_token_.clear();
    in_use_ = path != nullptr;
    path_ = in_use_ ? frame::fs_encoded(path) : std::string();
    if (in_use_)
        report(globals, path_, report_key_, read_token_file(path_));
}

Ref TokenFile::read(PyObject* globals) {
    const Reading r = read_token_file(path_);
    last_token_ = r.problem == Problem::none ? r.token : std::string();
    report(globals, path_, report_key_, r);
    if (r.problem != Problem::none)
        return frame::none();
    return token_str(r.token);
}

std::optional<std::string> read_secret_file(const std::string& path) {
    Reading r = read_token_file(path);
    if (r.problem != Problem::none)
        return std::nullopt;
    return std::move(r.token);
}

}  // namespace shipwarden
