// An exclusive lock on a small file of a program's own, for documents that several processes
// change in turn: the lock file is opened without following a link and without waiting (a
// FIFO or a device in its place is refused like a link), and the lock is waited for without
// the GIL.
#pragma once

#include "posix_handles.h"

namespace frame {

// Opens (creating it, mode 0644) the lock file `path` and takes its exclusive lock, waiting
// for it. Returns 0 with `fd` holding the lock until it is closed, or the errno of the
// failure (ELOOP: a link; EINVAL: not a regular file). Needs the GIL, which it releases while
// it waits.
int take_file_lock(const char* path, Fd& fd);

}  // namespace frame
