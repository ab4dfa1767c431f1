// The start-up repair (QUOLVAT_AUTO_DEPLOY_SELF_HEAL=1): the container's start-up command
// calls `_repair_at_start()` before the watcher and the application start. A kill of the
// whole container during an update (the OOM killer, a lost node) leaves git's lock files
// and a working copy that is partly the old commit and partly the new one; the application
// must never start on that. At this moment no git of this container runs, so a lock that no
// visible git holds is stale whatever its age; the working copy is then reset to HEAD and
// cleaned as an update does, which completes an update whose HEAD had moved and undoes one
// whose HEAD had not. The watcher then applies the remote head as usual.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/fspath.h"
#include "frame/function.h"
#include "frame/posix_handles.h"
#include "frame/text.h"
#include "functions.h"
#include "git/commands.h"
#include "names.h"
#include "ops/hooks.h"
#include "ops/safety/holdback.h"
#include "ops/self_heal.h"
#include "ops/settings.h"

namespace shipwarden {
namespace {
using frame::Ref;

template <class... P>
void note(PyObject* globals, const P&... pieces) {
    say(globals, "Start-up repair: ", pieces...);
}

mode_t file_type(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// git's lock files: `<name>.lock` in .git itself and anywhere below .git/refs. The crash-loop
// state's lock (shipwarden-rollback.lock) is this module's, not git's.
void find_locks(const std::string& dir, bool below, std::vector<std::string>& found) {
    frame::DirHandle d(opendir(dir.c_str()));
    if (!d)
        return;
    while (dirent* e = readdir(d.get())) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + std::string(name);
        const mode_t type = file_type(path);  // d_type may be unknown; links are not followed
        if (below && type == S_IFDIR)
            find_locks(path, true, found);
        else if (type == S_IFREG && name.ends_with(".lock") && !name.starts_with("shipwarden-"))
            found.push_back(path);
    }
}

// run_git(args, repo): (rc == 0, stdout, stderr stripped and without secrets).
struct Outcome {
    bool ok;
    Ref out, err;
};

Outcome git_run(PyObject* module, PyObject* globals, PyObject* repo, const Ref& args) {
    Triple r = unpack3(run_git(globals, args.get(), repo).get());
    Ref zero = frame::from_long(0);
    const bool ok =
        frame::check_status(PyObject_RichCompareBool(r.first.get(), zero.get(), Py_EQ)) == 1;
    Ref err =
        ModuleHooks::of(module).redact(globals, frame::call_method(r.third.get(), n::strip).get());
    return {ok, r.second, err};
}

// Removes the stale locks; false when a running git may hold one (nothing is touched then).
bool clear_locks(PyObject* globals, const std::string& repo, bool& index_lock) {
    std::vector<std::string> locks;
    find_locks(repo + "/.git", false, locks);
    find_locks(repo + "/.git/refs", true, locks);
    if (locks.empty())
        return true;
    const std::string top = real_path(repo);
    if (top.empty() || any_git_may_work_in(top)) {
        note(globals, "a running git may hold ", fs_str(locks.front()),
             ", leaving the working copy as it is");
        return false;
    }
    for (const std::string& lock : locks) {
        if (unlink(lock.c_str()) != 0) {
            const int error = errno;
            note(globals, "could not remove stale lock ", fs_str(lock), ": ", std::strerror(error));
            return false;
        }
        index_lock |= lock == repo + "/.git/index.lock";
        note(globals, "removed stale lock ", fs_str(lock),
             " (no git of this container runs at its start)");
    }
    return true;
}

void repair(PyObject* module, PyObject* globals, PyObject* repo, const std::string& repo_bytes) {
    bool index_lock = false;
    if (!clear_locks(globals, repo_bytes, index_lock))
        return;
    Outcome status = git_run(module, globals, repo, git::status_tracked());
    Py_ssize_t differing = 0;
    if (status.ok) {
        Ref lines = frame::call_method(status.out.get(), n::splitlines);
        differing = PyList_GET_SIZE(lines.get());
    } else {
        note(globals, "git status failed: ", status.err);
    }
    // Without the index lock of a killed git, only a difference seen is a reason to reset.
    if (differing == 0 && !index_lock)
        return;

    Ref local = frame::call(frame::global(globals, n::get_local_head).get(), repo);
    Ref head = short_id(head_text(local.get()));
    frame::Text why;
    if (differing > 0)
        why.decimal(differing) << " tracked file(s) differ from it";
    else
        why << "a git that was writing the index was killed";
    note(globals, "an update was cut short, resetting the working copy to HEAD ", head, " (",
         why.finish(), ")");
    Outcome reset = git_run(module, globals, repo, git::reset_hard(n::HEAD));
    if (!reset.ok) {
        note(globals, "git reset --hard failed: ", reset.err);
        return;
    }
    // As an update does: untracked files go, Dockerfile and logs stay.
    Outcome clean = git_run(module, globals, repo, git::clean_untracked());
    if (!clean.ok)
        note(globals, "git clean failed: ", clean.err);
}

Ref repair_at_start_impl(frame::Call& c) {
    PyObject* globals = c.globals();
    frame::catch_exception(
        [&] {
            Ref disable = environ_get(globals, n::disable_var);
            if (PyUnicode_Check(disable.get()) && PyUnicode_EqualToUTF8(disable.get(), "1"))
                return;
            if (!read_settings(globals).self_heal)
                return;
            Ref repo =
                environ_get(globals, n::repo_var, frame::global(globals, n::DEFAULT_REPO).get());
            if (!PyUnicode_Check(repo.get()) || !is_git_dir(globals, repo.get()))
                return;
            repair(frame::function_module(c.function()), globals, repo.get(),
                   frame::fs_encoded(repo.get()));
        },
        [&](frame::Error& e) {
            // Logged, never raised: the application starts regardless.
            note(globals, "failed: ", frame::describe_exception(e.value()));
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
        "clears git's stale lock files and resets a working copy whose update was cut short\n"
        "to HEAD, cleaned as an update does.",
    .params = {},
    .return_annotation = "None",
    .impl = repair_at_start_impl,
};

}  // namespace shipwarden
