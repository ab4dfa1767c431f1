// The update journal: what is being done to the working copy is written down before it is
// done, and whatever repairs or restarts later acts on that record alone, never on what the
// tree happens to look like. One small JSON document in the working copy's .git (so `git
// clean` never touches it), kept while self-heal or rollback is on:
//
//   update       the update under way, or null once it is closed: `from` and `to` (commit
//                ids), its `phase` (resetting, cleaning, restart_due), `by` (the watcher, or
//                the crash-loop rollback of a start), `started` (wall-clock seconds, which the
//                times of git's lock files are compared with) and its `writer` (the process);
//   application  who started the application on which commit: the `supervisor` (the process
//                that ran the start-up steps, the parent of the watchers it starts), the
//                `commit` and when; or null.
//
// A process is named by its pid, its start time in clock ticks after boot and its PID
// namespace, so that a pid used again later names nobody. The document is changed only under
// an exclusive lock on a file of its own (shipwarden-update.lock beside it), replaced
// atomically and never through a link; it is read only from a regular file of bounded size.
// One schema, here, for every writer and reader.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "frame/posix_handles.h"
#include "ops/status/health.h"
#include "settings.h"

namespace shipwarden::journal {

// Whether the journal is kept: self-heal finishes what it records, the rollback's start
// records the application, and both make sure old code never outlives a dead watcher.
inline bool kept(const Settings& s) {
    return s.self_heal || s.rollback;
}

enum class Phase : unsigned char {
    resetting,    // the hard reset may have run in part: the tree can be mixed
    cleaning,     // the reset went through (HEAD is `to`), the clean may have run in part
    restart_due,  // applied; the restart that it needs has not been taken yet
};
std::string_view name_of(Phase phase);

struct Process {
    long long pid = 0;
    std::optional<long long> start_ticks;
    std::optional<std::string> pid_ns;

    static Process self();
    // This process's parent: for a start-up step, the supervisor that runs it.
    static Process parent();
    // Whether it still runs, as far as this process can tell (from its own PID namespace).
    status::Presence presence() const;
    bool same_as(const Process& other) const {
        return pid == other.pid && start_ticks && start_ticks == other.start_ticks &&
               pid_ns == other.pid_ns;
    }
};

struct Update {
    std::string from, to;
    Phase phase = Phase::resetting;
    std::string by;  // "watcher" or "rollback"
    double started = 0;
    Process writer;
};

struct Application {
    std::string commit;
    double started = 0;
    Process supervisor;
};

struct Journal {
    std::optional<Update> update;
    std::optional<Application> application;
};

// The journal of `repo` (file-system bytes), open under its lock for the life of the object.
// Loading never fails: a missing file is an empty journal, and so is one that cannot be read
// or has another shape, `unreadable()` then saying why.
class JournalFile {
public:
    // Raises OSError when the lock cannot be had (a link or a FIFO in its place).
    explicit JournalFile(const std::string& repo);
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    Journal& journal() { return journal_; }
    const std::string& unreadable() const { return unreadable_; }
    // Writes the journal back, synced; raises OSError when it cannot be replaced.
    void save();

private:
    std::string path_;
    frame::Fd lock_;
    std::string unreadable_;
    Journal journal_;
};

// The journal's name as the lines show it.
inline constexpr const char* shown_name = ".git/shipwarden-update.json";

// Wall-clock seconds since the epoch (what file times are measured in).
double wall_now();

}  // namespace shipwarden::journal
