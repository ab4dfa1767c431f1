// Whole-file replacement: readers see the old file or the new one, never a part of either,
// and a failure leaves the old file as it was.
#pragma once

#include <Python.h>
#include <sys/types.h>

#include <string_view>

namespace frame {

// Writes `data` to the file at `path` as a write in place would leave it, but atomically:
// - symbolic links are followed to the final target, whose directory receives a temporary
//   file (see is_temporary_of) that is written whole, synced and renamed over the target; the
//   directory is synced after the rename where it can be opened for that (a directory that
//   may be written but not read is still written);
// - on a file system whose locks every process that reaches it sees, the temporary file is
//   locked from its creation to its rename and its name says so (temporary_is_locked), so
//   that a sweep can tell a dead writer's file from a live one's (temp_lock.h);
// - an existing file keeps its mode and, where the process may set them, its owner and
//   group; a new file is created with `new_mode` (less the umask);
// - what an in-place write could not do is refused with the errno that write would meet (a
//   file the process may not write: EACCES; a directory: EISDIR);
// - what is not a regular file (a device, a pipe) is written in place, as a write in place
//   does, except that a pipe nobody reads fails with ENXIO rather than blocking; a writable
//   file in a directory that refuses new entries is written in place too, as no temporary
//   file can be made there.
// Returns 0, or the errno of the failure; no temporary file stays behind then. Pure
// file-system work, for a caller that has released the GIL.
//
// Links::refuse is for files that belong to the writer alone (the watcher's documents), in
// directories that others may be able to write: the target itself is never followed nor
// written in place. A symbolic link there is refused with ELOOP and anything else than a
// regular file with EINVAL (see refusal); a link that appears at the target meanwhile is
// replaced by the rename, never written through. The directories on the way are followed.
enum class Links { follow, refuse };
int replace_file(const char* path, std::string_view data, mode_t new_mode,
                 Links links = Links::follow);

// What a replace_file with Links::refuse refused, as a phrase after the path ("is a symbolic
// link, not followed"), or nullptr for an errno that is not one of its refusals.
const char* refusal(int err);

// Raises OSError for `err` met at `path` (file-system bytes): a refusal as "<path> <refusal>",
// any other errno as the interpreter words it, with the path as its filename.
[[noreturn]] void raise_file_error(int err, std::string_view path);

// Whether `name` is one of replace_file's temporary files for a target named `target`:
// "." + target + "." + 16 hexadecimal digits + ".tmp" (the target's name shortened where the
// whole would pass the file system's limit on a name).
bool is_temporary_of(std::string_view name, std::string_view target);

// For such a name: whether its writer held the lock on it while it wrote (its 16 digits carry
// the mark of a locked file). A name without the mark is an older writer's, or was written
// where locks are not shared: only its age can tell whether that writer may still be alive.
bool temporary_is_locked(std::string_view name);

// replace_file for a str, bytes or path-like `path` and a bytes `data`, without the GIL
// while it writes. A failure raises OSError (the subclass its errno selects) naming `path`
// as os.fspath gives it.
void atomic_write(PyObject* path, PyObject* data, mode_t new_mode);

}  // namespace frame
