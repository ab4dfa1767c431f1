// The store's own leftover temporary files: what a writer killed between creating its
// temporary file and renaming it over "cookies.json" or "config.json" leaves in the profile
// directory. They are hidden, count in the profile's size, and may hold cookie values.
#pragma once

#include <Python.h>

#include <time.h>

#include <string>
#include <string_view>

namespace sitenest {

// A temporary file of "cookies.json" or "config.json" (frame::is_temporary_of).
bool is_leftover(std::string_view name);
// The same for a directory entry's name as os.scandir gives it (any other object: false).
bool is_leftover(PyObject* name);

// A leftover whose writer locked it (frame::temporary_is_locked) goes once its lock can be
// taken, that is once its writer is dead, and stays while the lock is held. One whose writer
// cannot be judged by a lock (an older writer's, one written where locks are not shared, one
// that cannot be opened) goes by the rule below.
enum class Sweep {
    stale,         // unjudged leftovers old enough that no live writer can own them
    cookie_temps,  // those, and every unjudged temporary file of "cookies.json" whatever its age
};

// The leftovers of one open directory `dfd`, judged one name at a time as a listing of it
// meets them. Pure file-system work, callable without the GIL (from a walker's thread).
class LeftoverSweep {
public:
    LeftoverSweep(int dfd, Sweep which) noexcept;

    enum class Outcome {
        removed,  // it went
        kept,     // still there: not a regular file, its writer may be alive, or not removable
        gone,     // no longer there
    };
    // The leftover `name` of the directory (is_leftover(name) holds).
    Outcome sweep(const char* name) noexcept;

private:
    bool locks_shared() noexcept;  // asked once, and only when a locked writer's file is met

    int dfd_;
    Sweep which_;
    timespec now_{};
    int shared_ = -1;
};

// Removes them from the directory `dir`: best effort and silent, what cannot be listed or
// removed stays. Pure file-system work, callable without the GIL (from a walker's thread).
// Returns how many went.
std::size_t sweep_leftovers(const std::string& dir, Sweep which);

// sweep_leftovers for a record's profile directory, with the GIL released; whether anything
// went. A path object other than a pathlib.Path is left alone; a path that cannot be
// encoded raises as os.fspath and the file system's encoding do.
bool sweep_profile(PyObject* profile_dir, Sweep which);

// Sweep::stale in every directory directly under the profile root `root` (a pathlib.Path):
// the profiles, hidden ones included, whose bytes the root's total counts.
void sweep_profiles(PyObject* root);

}  // namespace sitenest
