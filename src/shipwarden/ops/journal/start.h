// What the container's start-up steps write in the update journal, before the application
// starts: the crash-loop rollback's reset is an update like the watcher's, and the last step
// records who starts the application on which commit.
#pragma once

#include <string>

#include "frame/ref.h"
#include "ops/journal/finish.h"

namespace shipwarden::journal {

// The application is about to start on HEAD, run by this process's parent (the supervisor):
// recorded in `file`, and an update whose restart was still due needs nothing more (this start
// is that restart), so its record is closed.
void application_starts(const Place& p, JournalFile& file);
// The same, with the journal opened for it.
void application_starts(const Place& p);

// An update made by a start-up step (`by`: "rollback"): the hard reset from `from` to `to` and
// the clean of an update, each phase recorded first, the record closed at the end. False when
// the reset failed, with git's error in `err` (the record then stays open: the reset may have
// run in part).
bool apply_recorded(const Place& p, const std::string& from, const std::string& to, const char* by,
                    frame::Ref& err);

}  // namespace shipwarden::journal
