// The lock that tells a live writer's temporary file from a dead writer's: replace_file holds
// an open file description lock on its temporary file from creating it to renaming it, and
// the kernel drops the lock when the writer's last descriptor closes, however it ends. A
// sweep that can take the lock knows that no writer is left.
#pragma once

#include <sys/stat.h>

namespace frame {

// Whether every process that can reach the directory `dfd` sees the locks taken on its files:
// a local file system of this kernel. Network and user-space file systems may keep locks on
// one machine only (NFS with local_lock or nolock, FUSE, 9p), so a lock there proves nothing.
bool locks_are_shared(int dfd);

// Takes the writer's lock on its new temporary file `fd`. Returns 0; EAGAIN when a sweep got
// there first and holds the file, which it removes: the writer takes another name; or the
// errno of a file system that refuses the lock: the writer goes on without one. A sweep that
// locked the file and let it go before this lock was taken has removed it: the writer's
// rename fails with ENOENT, and it writes again under a new name.
int lock_temporary(int fd);

enum class Judged {
    removed,   // no writer held its lock: it went
    kept,      // a writer holds the lock; or the name is gone or replaced, or cannot go
    unjudged,  // the lock could not be tried (no read access, a lock refused)
};

// For a temporary file `name` of the directory `dfd` whose writer locked it (see
// temporary_is_locked), `seen` being its status as listed: removes it when no writer holds
// its lock, holding the lock while the name goes, so that no writer can take the file
// meanwhile.
Judged remove_if_dead(int dfd, const char* name, const struct stat& seen);

}  // namespace frame
