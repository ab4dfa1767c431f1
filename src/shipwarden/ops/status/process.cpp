// Start times and PID namespaces from /proc.
#include "ops/status/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "frame/posix_handles.h"

namespace shipwarden::status {
namespace {

// Field `n` (1-based, n >= 3) of a stat line. The command name (field 2) is in parentheses
// and may hold blanks and parentheses itself: the fields after it start behind the last ')'.
std::string_view stat_field(std::string_view line, int n) {
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos)
        return {};
    std::size_t pos = close + 1;
    for (int field = 3;; ++field) {
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        const std::size_t end = line.find(' ', pos);
        const std::string_view value =
            line.substr(pos, end == std::string_view::npos ? line.size() - pos : end - pos);
        if (field == n || end == std::string_view::npos)
            return field == n ? value : std::string_view{};
        pos = end;
    }
}

// What the stat file under `proc_dir` says: nothing when it cannot be read.
struct Stat {
    bool ended = false;  // a zombie: it runs nothing and answers no signal
    long long ticks = -1;
};

std::optional<Stat> read_stat(int proc_dir) {
    frame::Fd fd(::openat(proc_dir, "stat", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char buf[1024];  // a stat line is far shorter (the command name is at most 64 bytes)
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf + used, sizeof buf - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    const std::string_view line(buf, used);
    const std::string_view state = stat_field(line, 3);
    const std::string ticks(stat_field(line, 22));
    if (state.empty() || ticks.empty())
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(ticks.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || value < 0)
        return std::nullopt;
    return Stat{state == "Z" || state == "X", value};
}

frame::Fd open_proc_dir(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    return frame::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

std::optional<long long> start_ticks_at(int proc_dir) {
    const std::optional<Stat> stat = read_stat(proc_dir);
    if (!stat || stat->ended)
        return std::nullopt;
    return stat->ticks;
}

std::optional<long long> start_ticks(pid_t pid) {
    frame::Fd dir = open_proc_dir(pid);
    return dir ? start_ticks_at(dir.get()) : std::nullopt;
}

std::optional<std::string> pid_namespace() {
    char link[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof link)
        return std::nullopt;
    return std::string(link, static_cast<std::size_t>(n));
}

Presence presence_of(const Document& doc) {
    return presence_of(doc.pid, doc.pid_start, doc.pid_ns);
}

Presence presence_of(long long pid_number, const std::optional<long long>& start_ticks,
                     const std::optional<std::string>& pid_ns) {
    if (!start_ticks || !pid_ns || pid_ns != pid_namespace() || pid_number <= 0)
        return Presence::unknown;
    const auto pid = static_cast<pid_t>(pid_number);
    frame::Fd dir = open_proc_dir(pid);
    if (!dir) {
        // A /proc that hides other users' processes shows no directory for a live one; only
        // the kernel's "no such process" says it is gone.
        return ::kill(pid, 0) != 0 && errno == ESRCH ? Presence::gone : Presence::unknown;
    }
    const std::optional<Stat> stat = read_stat(dir.get());
    if (!stat)
        return Presence::unknown;
    return !stat->ended && stat->ticks == *start_ticks ? Presence::running : Presence::gone;
}

}  // namespace shipwarden::status
