// Class Sitenest: release of a browser's stale profile lock.
//
// Chromium marks a user-data directory as in use with three symbolic links: "SingletonLock"
// pointing to "<host name>-<pid>", "SingletonCookie" and "SingletonSocket". A browser that
// ends by a signal (a kill, and also the SIGTERM of `docker stop`) leaves them behind. A
// later browser on the same host whose recorded process is gone takes the directory over;
// one on another host refuses it ("in use by another process on another computer"), which is
// what a re-created container with a new host name meets. Only "SingletonLock" decides: a
// browser that finds no lock replaces the other two links itself, so they are left alone (a
// browser starting at the same moment may already own them).
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "frame/call.h"
#include "frame/text.h"
#include "log.h"
#include "names.h"
#include "record_log.h"
#include "record_methods.h"

namespace sitenest {
namespace {
using frame::Ref;

constexpr const char* lock_name = "SingletonLock";

[[noreturn]] void raise_os_error(const std::string& path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    frame::raise_pending();
}

// The link's target, or nothing when `path` is absent or no symbolic link.
std::optional<std::string> read_link(const std::string& path) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) {
        if (errno == ENOENT || errno == EINVAL)
            return std::nullopt;
        raise_os_error(path);
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

struct LockOwner {
    std::string host;
    pid_t pid;
};

// "<host>-<pid>": the host name may hold dashes itself, the pid is the digits after the last.
std::optional<LockOwner> parse_owner(const std::string& target) {
    const std::size_t dash = target.rfind('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == target.size() ||
        target.size() - dash > 10)
        return std::nullopt;
    long long pid = 0;
    for (std::size_t i = dash + 1; i < target.size(); ++i) {
        if (target[i] < '0' || target[i] > '9')
            return std::nullopt;
        pid = pid * 10 + (target[i] - '0');
    }
    if (pid <= 0 || pid > INT_MAX)
        return std::nullopt;
    return LockOwner{target.substr(0, dash), static_cast<pid_t>(pid)};
}

std::string this_host() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        raise_os_error("gethostname");
    return buf;
}

// A process we may not signal exists all the same.
bool process_exists(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

void unlink_link(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        raise_os_error(path);
    }
    if (S_ISLNK(st.st_mode) && unlink(path.c_str()) != 0 && errno != ENOENT)
        raise_os_error(path);
}

// Removes the lock whose target was judged stale, unless a browser replaced it meanwhile:
// the lock is first moved aside under a name of our own and its target read again there.
bool take_lock(const std::string& dir, const std::string& judged) {
    const std::string lock = dir + "/" + lock_name;
    const std::string aside = dir + "/." + lock_name + ".stale-" + std::to_string(getpid());
    if (rename(lock.c_str(), aside.c_str()) != 0) {
        if (errno == ENOENT)
            return false;
        raise_os_error(lock);
    }
    if (read_link(aside) != judged) {
        // A browser took the directory in between: its lock goes back where it was.
        if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, lock.c_str(), RENAME_NOREPLACE) != 0)
            raise_os_error(lock);
        return false;
    }
    unlink_link(aside);
    return true;
}

Ref release_stale_lock(frame::Call& call) {
    PyObject* self = call.self();
    PyObject* other_hosts = call.arg(1);
    PyObject* globals = call.globals();
    const bool any_host = other_hosts != Py_None && frame::truthy(other_hosts);
    bool released = false;
    frame::catch_exception(
        [&] {
            Ref user_data = frame::getattr(self, n::user_data_dir);
            Ref fs_path = frame::check(PyOS_FSPath(user_data.get()));
            Ref encoded = PyBytes_Check(fs_path.get())
                              ? fs_path
                              : frame::check(PyUnicode_EncodeFSDefault(fs_path.get()));
            const std::string dir(PyBytes_AS_STRING(encoded.get()),
                                  static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
            const std::optional<std::string> target = read_link(dir + "/" + lock_name);
            if (!target)
                return;
            const std::optional<LockOwner> owner = parse_owner(*target);
            if (!owner)
                return;  // not a lock this method knows how to judge
            if (owner->host == this_host() ? process_exists(owner->pid) : !any_host)
                return;
            if (!take_lock(dir, *target))
                return;
            released = true;
            Ref name = frame::getattr(self, n::name);
            Ref shown = frame::check(
                PyUnicode_DecodeFSDefaultAndSize(target->data(), Py_ssize_t(target->size())));
            log(globals, n::info,
                frame::join("Released stale browser lock (", name, "): ", shown).get());
        },
        [&](frame::Error& e) {
            Ref name = frame::getattr(self, n::name);
            log_failure(globals, n::error, "Failed to release browser lock ", name.get(), e);
        });
    return frame::boolean(released);
}

constexpr frame::Param release_params[] = {
    {"self"},
    {"other_hosts", "Optional[bool]", frame::Accept::Any, frame::default_none},
};

}  // namespace

const frame::FunctionSpec release_stale_lock_spec = {
    .name = "release_stale_lock",
    .qualname = "Sitenest.release_stale_lock",
    .doc =
        "release_stale_lock(self, other_hosts: Optional[bool] = None) -> bool\n\n"
        "Remove a browser lock left in the profile's user-data directory by a browser that\n"
        "is gone (Chromium's SingletonLock link, \"<host>-<pid>\"), so that a new browser\n"
        "can open the profile. The lock names the host and the process\n"
        "that took it. A lock of this host is released only when that process no longer\n"
        "exists. A lock of another host is released only when `other_hosts` is true: pass\n"
        "it only when this profile directory is used by one machine or container at a time\n"
        "(for instance a container's own volume), since a browser elsewhere cannot be seen\n"
        "from here. A lock in any other form is left alone. Returns True when a lock was\n"
        "released; a failure is logged and gives False.",
    .params = release_params,
    .return_annotation = "bool",
    .impl = release_stale_lock,
};

}  // namespace sitenest
