// The crash-loop state of a working copy: the application's recent runs, the last good head
// and the head held back after a rollback. It is a small JSON document in the working copy's
// .git directory (so `git clean` never touches it), changed only under an exclusive lock by
// the start-up hooks and the watcher, and replaced atomically. A missing file is no history;
// so is one that does not parse or does not have the expected shape. Neither the state nor
// its lock is ever followed through a link or waited on: only regular files are opened
// (the state read up to a size limit), and a save never writes through a link.
//
// Every moment is kept on the wall clock and on the boot clock (frame/clock.h), with the
// boot clock's identity once for the file: the durations that decide (how long a run lasted,
// whether an end falls within the window) come from the boot clock, so that a wall clock
// stepped meanwhile fakes none of them. A file of another boot, or one written before the
// boot clock was kept, has its wall-clock times only, and those decide then.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "frame/clock.h"

namespace shipwarden {

struct Run {
    std::string head;
    frame::Moment started;
    std::optional<frame::Moment> ended;  // nothing: still running, or its end was never recorded
    long long status = 0;
    bool stopped = false;  // it ended because it was asked to (a signal passed on to it)

    bool open() const { return !ended; }
    // Seconds from its start to its end.
    double ran() const { return ended ? frame::seconds_between(started, *ended) : 0; }
    // It ended on its own before it had run `settle_s` seconds.
    bool ended_early(double settle_s) const { return !open() && !stopped && ran() < settle_s; }
};

struct RunState {
    std::string image_head;  // head of the first recorded start: no rollback goes past it
    std::string last_good;   // "" when none is known
    std::string held_back;   // "" when none
    frame::Moment checked;   // when the watcher last finished a prompt first check (0: never)
    std::vector<Run> runs;   // oldest first
};

// The state file under `repo` (file-system bytes), open under its lock for the life of the
// object. Loading never fails: what cannot be read is no history, and `unreadable()` then
// says why (empty when the file was fine or absent).
class StateFile {
public:
    StateFile(PyObject* globals, const std::string& repo);
    ~StateFile();
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    RunState& state() { return state_; }
    bool found() const { return found_; }
    const std::string& unreadable() const { return unreadable_; }
    const std::string& path() const { return path_; }
    // Drops the runs that started more than `keep_s` seconds before `now`, always keeping
    // the latest two (the next start looks at them).
    void trim(const frame::Moment& now, double keep_s);
    // Writes the state back; raises OSError when the file cannot be replaced.
    void save();

private:
    void load();

    PyObject* globals_;
    std::string path_;
    int lock_fd_ = -1;
    std::optional<frame::ClockIdentity> clock_;  // this process's boot clock
    bool found_ = false;
    std::string unreadable_;
    RunState state_;
};

// Whether the run before position `index` of the runs (index == runs.size(): the next run)
// was on `head` and ended early.
bool follows_early_end(const RunState& state, std::size_t index, const std::string& head,
                       double settle_s);

// Now, through the module's `time` as it is bound at the moment of use: time.time() and
// time.clock_gettime(time.CLOCK_BOOTTIME), the latter only where the boot clock's identity
// is known (see StateFile, which keeps the readings of that clock only on it).
frame::Moment moment_now(PyObject* globals);

}  // namespace shipwarden
