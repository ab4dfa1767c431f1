// The start-up repair (QUOLVAT_AUTO_DEPLOY_SELF_HEAL=1): the container's start-up command
// calls `_repair_at_start()` before the watcher and the application start. It acts on the
// update journal alone, never on what the working copy happens to look like:
//   - an update that a kill cut short (its reset or its clean under way) is finished to the
//     commit it was going to (back to the one it came from when that commit is gone), so that
//     the application starts on one whole commit;
//   - an update applied with its restart still due needs nothing more: this start is it;
//   - with no open record the working copy is left exactly as it is, whatever differs from
//     HEAD (the application's run-time edits, an operator's hot-fix, a submodule elsewhere);
//     one line says so.
// git's lock files go only when the record says its own reset was cut short and they are no
// older than that update; every other lock is left alone, with one line. Whatever it removes
// is named. Then it records who starts the application on which commit.
#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/fspath.h"
#include "frame/function.h"
#include "frame/text.h"
#include "functions.h"
#include "git/commands.h"
#include "git/commit_id.h"
#include "names.h"
#include "ops/journal/finish.h"
#include "ops/journal/start.h"
#include "settings.h"

namespace shipwarden {
namespace {
using frame::Ref;
using journal::note;
using journal::Place;

// No update was cut short: the working copy stays as it is; what differs is said, once.
void leave_as_it_is(const Place& p) {
    const std::vector<std::string> locks = journal::git_locks(p.repo_bytes);
    if (!locks.empty())
        note(p, "leaving ", journal::some_of(locks),
             " as it is: no update of the watcher's was cut short (another git may hold it)");
    journal::Outcome status = journal::git_run(p, git::status_tracked());
    if (!status.ok) {
        note(p, "git status failed: ", status.err);
        return;
    }
    Ref lines = frame::call_method(status.out.get(), n::splitlines);
    const Py_ssize_t differing = PyList_GET_SIZE(lines.get());
    if (differing == 0)
        return;
    frame::Text count;
    count.decimal(differing);
    note(p, "no update was cut short; ", count.finish(), " tracked file(s) differ from HEAD ",
         short_id(journal::local_head(p)), ", left as they are");
}

void repair(const Place& p) {
    journal::JournalFile file(p.repo_bytes);
    journal::Journal& j = file.journal();
    if (!file.unreadable().empty()) {
        note(p, "the update journal ", journal::shown_name, " ", file.unreadable(),
             ", leaving the working copy as it is");
    } else if (!j.update) {
        leave_as_it_is(p);
    } else if (j.update->phase != journal::Phase::restart_due) {
        // The application starts on what the update went to: no restart is due after it.
        if (journal::finish_update(p, file) == journal::Finish::done) {
            j.update.reset();
            file.save();
        }
    }
    journal::application_starts(p, file);
}

Ref repair_at_start_impl(frame::Call& c) {
    PyObject* globals = c.globals();
    frame::catch_exception(
        [&] {
            if (switched_on(globals, setting::disable))
                return;
            if (!read_settings(globals).self_heal)
                return;
            Ref repo = text_value(globals, setting::repo);
            if (!PyUnicode_Check(repo.get()) || !is_git_dir(globals, repo.get()))
                return;
            repair(Place{frame::function_module(c.function()), globals, repo,
                         frame::fs_encoded(repo.get()), "Start-up repair: "});
        },
        [&](frame::Error& e) {
            // Logged, never raised: the application starts regardless.
            say(globals, "Start-up repair: failed: ", frame::describe_exception(e.value()));
        });
    return frame::none();
}

}  // namespace

const frame::FunctionSpec repair_at_start_spec = {
    .name = "_repair_at_start",
    .qualname = "_repair_at_start",
    .doc =
        "_repair_at_start() -> None\n\n"
        "Start-up step of self-heal, called before the watcher and the application start:\n"
        "finishes an update that the update journal says a kill cut short, and records who\n"
        "starts the application on which commit. Nothing else is changed.",
    .params = {},
    .return_annotation = "None",
    .impl = repair_at_start_impl,
};

}  // namespace shipwarden
