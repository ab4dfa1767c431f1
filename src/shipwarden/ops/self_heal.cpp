// Self-heal: a stale index.lock removed before the reset, tags moved on the remote refreshed.
#include "ops/self_heal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/posix_handles.h"
#include "frame/text.h"
#include "git/commands.h"
#include "git/secrets.h"
#include "names.h"
#include "settings.h"

namespace shipwarden {
namespace {
using frame::Ref;

// A git that takes index.lock writes it within moments; one that still holds an older lock
// is working (a long checkout, an editor open for a commit) and shows in /proc below.
constexpr long long stale_after_s = 10;

enum class Read { ok, gone, denied };

Read failure() {
    return errno == ENOENT || errno == ESRCH ? Read::gone : Read::denied;
}

Read read_link(const std::string& path, std::string& out) {
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0)
        return failure();
    out.assign(buffer, static_cast<size_t>(n));
    return Read::ok;
}

Read read_file(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return failure();
    out.clear();
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, n);
    const bool error = std::ferror(f) != 0;
    std::fclose(f);
    return error ? Read::denied : Read::ok;
}

}  // namespace

std::string real_path(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return {};
    std::string out(resolved);
    std::free(resolved);
    return out;
}

namespace {

// `path` is `dir` or lies below it; both absolute and canonical.
bool within(std::string_view path, std::string_view dir) {
    if (dir == "/")
        return true;
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// Whether process `pid` is a git that may be working in `top`: its working directory, a
// GIT_* path of its environment or one of its open files lies in the repository. What
// cannot be read counts as "may", so that the lock stays.
bool git_may_work_in(const std::string& pid, const std::string& top) {
    const std::string base = "/proc/" + pid;
    std::string comm;
    if (read_file(base + "/comm", comm) != Read::ok || !comm.starts_with("git"))
        return false;
    std::string cwd;
    if (Read r = read_link(base + "/cwd", cwd); r != Read::ok)
        return r == Read::denied;
    if (within(cwd, top))
        return true;
    std::string environ;
    if (Read r = read_file(base + "/environ", environ); r != Read::ok)
        return r == Read::denied;
    for (size_t at = 0; at < environ.size();) {
        size_t end = environ.find('\0', at);
        if (end == std::string::npos)
            end = environ.size();
        std::string_view entry(environ.data() + at, end - at);
        at = end + 1;
        if (!entry.starts_with("GIT_") || entry.find('=') == std::string_view::npos)
            continue;
        std::string_view value = entry.substr(entry.find('=') + 1);
        if (!value.starts_with("/") && !value.starts_with("."))
            continue;  // not a path (GIT_TERMINAL_PROMPT=0 and the like)
        std::string path(value);
        if (!path.starts_with("/"))
            path = cwd + "/" + path;
        const std::string resolved = real_path(path);
        if (within(resolved.empty() ? path : resolved, top))
            return true;
    }
    frame::DirHandle fds(opendir((base + "/fd").c_str()));
    if (!fds)
        return failure() == Read::denied;
    while (dirent* e = readdir(fds.get())) {
        std::string target;
        if (e->d_name[0] != '.' && read_link(base + "/fd/" + e->d_name, target) == Read::ok &&
            within(target, top))
            return true;
    }
    return false;
}

}  // namespace

// Whether any process but this one may be a git working in `top`; without /proc nobody can
// tell, so the answer is yes.
bool any_git_may_work_in(const std::string& top) {
    frame::DirHandle proc(opendir("/proc"));
    if (!proc)
        return true;
    const std::string self = std::to_string(getpid());
    while (dirent* e = readdir(proc.get())) {
        const std::string_view name(e->d_name);
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos ||
            name == self)
            continue;
        if (git_may_work_in(std::string(name), top))
            return true;
    }
    return false;
}

namespace {

// A tag name of a "! [rejected] <tag> -> <tag> (would clobber existing tag)" line of git's
// fetch output, or an empty Ref. A name that could change what the refspec below means is
// not taken (git refuses such names anyway).
Ref rejected_tag(PyObject* line) {
    Ref words = frame::check(PyUnicode_Split(line, nullptr, -1));
    const Py_ssize_t n = PyList_GET_SIZE(words.get());
    auto word_is = [&](Py_ssize_t i, const char* text) {
        return i >= 0 && i < n && PyUnicode_EqualToUTF8(PyList_GET_ITEM(words.get(), i), text);
    };
    if (!(word_is(0, "!") && word_is(1, "[rejected]") && word_is(3, "->") &&
          word_is(n - 4, "(would") && word_is(n - 1, "tag)")))
        return {};
    Ref tail = frame::check(PyList_GetSlice(words.get(), n - 4, n));
    Ref reason = frame::check(PyUnicode_Join(frame::from_utf8(" ").get(), tail.get()));
    if (!PyUnicode_EqualToUTF8(reason.get(), "(would clobber existing tag)"))
        return {};
    PyObject* name = PyList_GET_ITEM(words.get(), 2);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    if (length == 0 || PyUnicode_READ_CHAR(name, 0) == '-')
        return {};
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        if (c == ':' || c == '*' || c == '?' || c == '[' || c == '\\' || c == '^' || c == '~')
            return {};
    }
    return Ref::borrow(name);
}

bool succeeded(PyObject* rc) {
    Ref zero = frame::from_long(0);
    return frame::check_status(PyObject_RichCompareBool(rc, zero.get(), Py_EQ)) != 0;
}

}  // namespace

void remove_stale_index_lock(PyObject* globals, const std::string& repo) {
    const std::string lock = repo + "/.git/index.lock";
    struct stat st {};
    if (lstat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long age = static_cast<long long>(now.tv_sec - st.st_mtim.tv_sec);
    if (age < stale_after_s)
        return;
    const std::string top = real_path(repo);
    if (top.empty() || any_git_may_work_in(top))
        return;
    frame::Text line;
    if (unlink(lock.c_str()) != 0) {
        const int error = errno;
        line << "Self-heal: could not remove stale lock " << fs_str(lock) << ": "
             << std::strerror(error);
    } else {
        line << "Self-heal: removed stale lock " << fs_str(lock) << " (";
        line.decimal(age) << "s old, no running git works in this repository)";
    }
    log(globals, line.finish().get());
}

bool refresh_moved_tags(PyObject* module, PyObject* globals, PyObject* repo, PyObject* branch,
                        PyObject* err) {
    Ref tags = frame::new_list();
    Ref lines = frame::call_method(err, n::splitlines);
    const Py_ssize_t n = PyList_GET_SIZE(lines.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (Ref tag = rejected_tag(PyList_GET_ITEM(lines.get(), i)))
            frame::list_append(tags.get(), tag.get());
    }
    if (PyList_GET_SIZE(tags.get()) == 0)
        return false;

    Ref args = git::fetch_forcing_tags(branch, tags.get());
    Ref timeout = frame::from_long(git::fetch_timeout_s);
    auto [rc, out, refresh_err] = unpack3(run_git(globals, args.get(), repo, timeout.get()).get());
    (void)out;
    frame::Text line;
    const bool ok = succeeded(rc.get());
    line << (ok ? "Self-heal: refreshed tags that moved on the remote: "
                : "Self-heal: refreshing tags that moved on the remote failed: ");
    if (ok) {
        line.list_repr(tags.get());
    } else {
        Ref stripped = frame::call_method(refresh_err.get(), n::strip);
        line << Secrets::of(module).redact(globals, stripped.get());
    }
    log(globals, line.finish().get());
    return ok;
}

}  // namespace shipwarden
