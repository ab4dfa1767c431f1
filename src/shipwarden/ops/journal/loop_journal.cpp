// The update journal in a watch loop.
#include "ops/journal/loop_journal.h"

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/text.h"
#include "git/commit_id.h"
#include "ops/journal/finish.h"

namespace shipwarden::journal {
namespace {
using frame::Ref;

Ref update_name(const Update& u) {
    return frame::join("the update ", short_id(u.from), " -> ", short_id(u.to));
}

}  // namespace

// Runs `body(file)` on the journal, open under its lock. A failure (the lock or the file
// cannot be had, a write fails) is logged once, until a change works again; the loop goes on
// without the record, and a later start finds nothing to act on.
template <class Body>
void LoopJournal::with_file(PyObject* g, const std::string& repo, Body&& body) {
    bool failed = false;
    frame::catch_exception(
        [&] {
            JournalFile file(repo);
            if (!file.unreadable().empty() && !unreadable_reported_) {
                unreadable_reported_ = true;
                say(g, "The update journal ", shown_name, " ", file.unreadable(),
                    ", starting it afresh");
            }
            body(file);
        },
        [&](frame::Error& e) {
            failed = true;
            if (!failing_)
                say(g,
                    "Could not update the update journal: ", frame::describe_exception(e.value()));
        });
    failing_ = failed;
}

const Application* LoopJournal::own_application(const Journal& j) const {
    if (j.application && j.application->supervisor.same_as(supervisor_))
        return &*j.application;
    return nullptr;
}

void LoopJournal::starting(PyObject* g, const std::string& repo) {
    if (!on_)
        return;
    supervisor_ = Process::parent();
    with_file(g, repo, [&](JournalFile& file) {
        if (const Application* app = own_application(file.journal()))
            application_head_ = app->commit;
    });
}

Ref LoopJournal::due_restart(PyObject* module, PyObject* g, const std::string& repo) {
    Ref reason;
    if (!on_ || !pending_)
        return reason;
    pending_ = false;
    with_file(g, repo, [&](JournalFile& file) {
        Journal& j = file.journal();
        if (!j.update)
            return;
        Update& u = *j.update;
        Place place{module, g, fs_str(repo), repo, "Self-heal: "};
        if (u.phase != Phase::restart_due) {
            // A record open while its writer runs is that writer's; one whose writer this
            // process cannot see (another PID namespace) is left to whoever can.
            const status::Presence writer =
                u.writer.same_as(Process::self()) ? status::Presence::gone : u.writer.presence();
            if (writer == status::Presence::unknown)
                note(place, update_name(u), " was cut short by a watcher this one cannot see ",
                     "(another PID namespace), leaving it as it is");
            if (writer != status::Presence::gone)
                return;
            if (!heal_) {
                // Not finished here: the cycle applies it again, unless its reset went through
                // (git moves HEAD last), which leaves only the clean undone.
                if (local_head(place) != u.to)
                    return;
            } else {
                switch (finish_update(place, file)) {
                    case Finish::done:
                        break;
                    case Finish::left:
                        pending_ = true;  // a running git: again at the next check
                        return;
                    case Finish::stale:
                    case Finish::failed:
                        return;
                }
            }
        }
        // The update is applied: its restart is due while the application runs the commit
        // it came from.
        const Application* app = own_application(j);
        if (app != nullptr && app->commit == u.from && u.from != u.to &&
            local_head(place) == u.to) {
            u.phase = Phase::restart_due;
            file.save();
            reason = frame::join("restart still due after ", update_name(u),
                                 " (the application runs ", short_id(app->commit), ")");
            return;
        }
        j.update.reset();
        file.save();
    });
    return reason;
}

void LoopJournal::resetting(PyObject* g, const std::string& repo, PyObject* from, PyObject* to) {
    if (!on_)
        return;
    const std::string from_id = head_text(from), to_id = head_text(to);
    // Only commit ids are recorded: a record is acted on later, and an id goes to git's
    // command line then.
    if (!is_commit_id(from_id) || !is_commit_id(to_id))
        return;
    with_file(g, repo, [&](JournalFile& file) {
        file.journal().update =
            Update{from_id, to_id, Phase::resetting, "watcher", wall_now(), Process::self()};
        file.save();
        open_ = true;
        pending_ = false;  // this update replaces whatever was open
    });
}

void LoopJournal::cleaning(PyObject* g, const std::string& repo) {
    if (!open_)
        return;
    with_file(g, repo, [&](JournalFile& file) {
        if (!file.journal().update)
            return;
        file.journal().update->phase = Phase::cleaning;
        file.save();
    });
}

void LoopJournal::applied(PyObject* g, const std::string& repo, bool restart) {
    if (!open_)
        return;
    open_ = false;
    with_file(g, repo, [&](JournalFile& file) {
        Journal& j = file.journal();
        if (!j.update)
            return;
        if (restart) {
            j.update->phase = Phase::restart_due;
        } else {
            // No restart: the application runs on, and what it runs is the new commit's as
            // far as the restart rules go.
            if (j.application && own_application(j) != nullptr &&
                j.application->commit == j.update->from) {
                j.application->commit = j.update->to;
                application_head_ = j.update->to;
            }
            j.update.reset();
        }
        file.save();
    });
}

}  // namespace shipwarden::journal
