// Reading the token file (frame/secret_file.h reads it). A problem is logged once per state of
// the file: its identity, size and times, and what is wrong with it. Nothing of the content is
// ever part of a message.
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
#include "frame/secret_file.h"
#include "frame/text.h"
#include "names.h"

namespace shipwarden {
namespace {
using frame::Ref;

using Problem = frame::Secret::Problem;

Ref token_str(const std::string& token) {
    return frame::check(
        PyUnicode_DecodeFSDefaultAndSize(token.data(), static_cast<Py_ssize_t>(token.size())));
}

// What was wrong and with which state of the file, as bytes to compare with the last report.
std::string problem_key(const frame::Secret& r) {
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

void describe(frame::Text& t, const frame::Secret& r) {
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
            t.decimal(static_cast<long long>(frame::max_secret_size)) << " bytes";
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

constexpr FileWords token_words = {"Token file", "fetching without a credential",
                                   "holds a token again, fetching with it"};

}  // namespace

// `key` is settled before the log call, which may run any Python code.
void report_file_state(PyObject* globals, const FileWords& words, const std::string& path,
                       std::string& key, const frame::Secret& r) {
    frame::Text message;
    message << words.what << " " << fs_str(path) << " ";
    if (r.problem == Problem::none) {
        if (key.empty())
            return;
        key.clear();
        message << words.again;
    } else {
        std::string now = problem_key(r);
        if (now == key)
            return;
        key = std::move(now);
        describe(message, r);
        message << ", " << words.without;
    }
    shipwarden::log(globals, message.finish().get());
}

void TokenFile::use(PyObject* globals, PyObject* path) {
    report_key_.clear();
    last_token_.clear();
    in_use_ = path != nullptr;
    path_ = in_use_ ? frame::fs_encoded(path) : std::string();
    if (in_use_)
        report_file_state(globals, token_words, path_, report_key_, frame::read_secret_file(path_));
}

Ref TokenFile::read(PyObject* globals) {
    const frame::Secret r = frame::read_secret_file(path_);
    last_token_ = r.usable() ? r.value : std::string();
    report_file_state(globals, token_words, path_, report_key_, r);
    if (!r.usable())
        return frame::none();
    return token_str(r.value);
}

std::string TokenFile::peek() const {
    const frame::Secret r = frame::read_secret_file(path_);
    return r.usable() ? r.value : std::string();
}

}  // namespace shipwarden
