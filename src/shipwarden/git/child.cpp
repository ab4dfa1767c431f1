// The pidfd-held child.
#include "git/child.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace shipwarden {
namespace {

int open_pidfd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// waitid(..., WEXITED | WNOHANG | WNOWAIT) on the child: 0 with the info, or -1 and errno.
int peek(pid_t pid, int pidfd, siginfo_t& info) noexcept {
    info = {};
    for (;;) {
        const int rc =
            pidfd >= 0
                ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                           WEXITED | WNOHANG | WNOWAIT)
                : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 || errno != EINTR)
            return rc;
    }
}

}  // namespace

Child::Child(long long pid) {
    if (pid <= 0 || pid > 0x7fffffff)
        return;
    pid_ = static_cast<pid_t>(pid);
    // Only this process reaps its children, and it has not waited for this one yet: the
    // pidfd names the child just started. Without pidfds (an old kernel, a sandbox) the
    // checks below fall back to the pid.
    pidfd_ = frame::Fd(open_pidfd(pid_));
}

bool Child::unreaped() const noexcept {
    if (pid_ <= 0)
        return false;
    siginfo_t info;
    return peek(pid_, pidfd_.get(), info) == 0;
}

bool Child::ended() const noexcept {
    if (pid_ <= 0)
        return false;
    siginfo_t info;
    return peek(pid_, pidfd_.get(), info) == 0 && info.si_pid == pid_;
}

bool Child::signal_group(int sig) const noexcept {
    // All signalling happens on the thread that also reaps (the runner's), so nothing can
    // reap the child between this check and the signal.
    if (!unreaped() || ::getpgid(pid_) != pid_)
        return false;
    return ::killpg(pid_, sig) == 0;
}

}  // namespace shipwarden
