// The start-up steps' records in the update journal.
#include "ops/journal/start.h"

#include "git/commands.h"
#include "git/commit_id.h"

namespace shipwarden::journal {

void application_starts(const Place& p, JournalFile& file) {
    Journal& j = file.journal();
    const std::string head = local_head(p);
    // Only a restart_due record is closed here. One still in resetting or cleaning stays open,
    // because starting the application completes neither step.
    if (j.update && j.update->phase == Phase::restart_due)
        j.update.reset();
    if (is_commit_id(head))
        j.application = Application{head, wall_now(), Process::parent()};
    else
        j.application.reset();  // what the application runs cannot be told
    file.save();
}

void application_starts(const Place& p) {
    JournalFile file(p.repo_bytes);
    application_starts(p, file);
}

bool apply_recorded(const Place& p, const std::string& from, const std::string& to, const char* by,
                    frame::Ref& err) {
    JournalFile file(p.repo_bytes);
    Journal& j = file.journal();
    // Saved before git runs, so a kill during the reset leaves a record that names both commits
    // and the step under way.
    j.update = Update{from, to, Phase::resetting, by, wall_now(), Process::self()};
    file.save();
    Outcome reset = git_run(p, git::reset_hard(fs_str(to).get()));
    if (!reset.ok) {
        err = reset.err;
        return false;
    }
    // Reached only once the reset has succeeded; saving before the clean makes a kill from here on
    // show as cleaning, not resetting.
    j.update->phase = Phase::cleaning;
    file.save();
    git_run(p, git::clean_untracked());
    j.update.reset();
    file.save();
    return true;
}

}  // namespace shipwarden::journal
