// The runner's hold on one child process: a pidfd taken the moment the child is started, so
// that the child's process group is signalled only while the child is known not to have been
// reaped. Once it is reaped its pid, which is also its group's id, may belong to any new
// process; the pidfd still names the old child and says that it is gone.
#pragma once

#include <sys/types.h>

#include "frame/posix_handles.h"

namespace shipwarden {

class Child {
public:
    Child() = default;
    // `pid` <= 0: a stand-in child with no process behind it (a host's own subprocess).
    explicit Child(long long pid);

    pid_t pid() const noexcept { return pid_; }
    // Pollable: readable once the child has ended; -1 where pidfds are not available.
    int wait_fd() const noexcept { return pidfd_.get(); }

    // Still running, or ended and not yet reaped: its pid is still its own.
    bool unreaped() const noexcept;
    // Ended, and not yet reaped.
    bool ended() const noexcept;
    // Sends `sig` to the group the child leads, only while the child is unreaped and leads a
    // group of its own (never the watcher's). False when nothing was sent.
    bool signal_group(int sig) const noexcept;

private:
    pid_t pid_ = 0;
    frame::Fd pidfd_;
};

}  // namespace shipwarden
