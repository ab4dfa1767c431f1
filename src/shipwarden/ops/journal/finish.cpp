// Finishing a cut-short update to what its journal record names.
#include "ops/journal/finish.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "frame/call.h"
#include "frame/error.h"
#include "frame/fspath.h"
#include "frame/posix_handles.h"
#include "frame/text.h"
#include "git/commands.h"
#include "git/commit_id.h"
#include "git/secrets.h"
#include "names.h"
#include "ops/self_heal.h"

namespace shipwarden::journal {
namespace {
using frame::Ref;

// File times come from a clock a little coarser than the one the record's start was read
// from: a lock the reset made right after the record can look a few milliseconds older.
constexpr double file_time_slack_s = 1;
// The reset runs under run_git's default time limit: a lock made later than that after the
// update began is not its reset's (a git that took it after the kill, outside the container).
constexpr double reset_time_limit_s = 60;
// Paths a line names before it gives only their number.
constexpr std::size_t shown_paths = 5;

struct stat status_of(const std::string& path, bool& found) {
    struct stat st {};
    found = lstat(path.c_str(), &st) == 0;
    return st;
}

void find_locks(const std::string& dir, bool below, std::vector<std::string>& found) {
    frame::DirHandle d(opendir(dir.c_str()));
    if (!d)
        return;
    while (dirent* e = readdir(d.get())) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + std::string(name);
        bool exists = false;
        const struct stat st = status_of(path, exists);  // d_type may be unknown
        if (!exists)
            continue;
        if (below && S_ISDIR(st.st_mode))
            find_locks(path, true, found);
        else if (S_ISREG(st.st_mode) && name.ends_with(".lock") && !name.starts_with("shipwarden-"))
            found.push_back(path);
    }
}

double modified_at(const std::string& path) {
    bool exists = false;
    const struct stat st = status_of(path, exists);
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

Ref update_name(const Update& u) {
    return frame::join("the update ", short_id(u.from), " -> ", short_id(u.to));
}

}  // namespace

std::vector<std::string> git_locks(const std::string& repo) {
    std::vector<std::string> locks;
    find_locks(repo + "/.git", false, locks);
    find_locks(repo + "/.git/refs", true, locks);
    return locks;
}

Ref some_of(const std::vector<std::string>& paths) {
    frame::Text t;
    for (std::size_t i = 0; i < paths.size() && i < shown_paths; ++i) {
        if (i > 0)
            t << ", ";
        t << fs_str(paths[i]);
    }
    if (paths.size() > shown_paths) {
        t << " and ";
        t.decimal(static_cast<long long>(paths.size() - shown_paths)) << " more";
    }
    return t.finish();
}

Outcome git_run(const Place& p, const Ref& args) {
    Triple r = unpack3(run_git(p.globals, args.get(), p.repo.get()).get());
    Ref zero = frame::from_long(0);
    const bool ok =
        frame::check_status(PyObject_RichCompareBool(r.first.get(), zero.get(), Py_EQ)) == 1;
    Ref stripped = frame::call_method(r.third.get(), n::strip);
    return {ok, r.second, Secrets::of(p.module).redact(p.globals, stripped.get())};
}

std::string local_head(const Place& p) {
    Ref head = frame::call(frame::global(p.globals, n::get_local_head).get(), p.repo.get());
    return head_text(head.get());
}

bool clean_and_say(const Place& p) {
    Outcome clean = git_run(p, git::clean_untracked());
    if (!clean.ok) {
        note(p, "git clean failed: ", clean.err);
        return false;
    }
    // git names each path it removed ("Removing data.sqlite"); in another language the line
    // is kept whole, so that the path is still named.
    std::vector<std::string> removed;
    Ref lines = frame::call_method(clean.out.get(), n::splitlines);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        std::string line = frame::fs_encoded(PyList_GET_ITEM(lines.get(), i));
        if (line.starts_with("Removing "))
            line.erase(0, std::strlen("Removing "));
        if (!line.empty())
            removed.push_back(std::move(line));
    }
    if (!removed.empty()) {
        frame::Text t;
        t.decimal(static_cast<long long>(removed.size()));
        note(p, "the clean removed ", t.finish(), " untracked path(s): ", some_of(removed));
    }
    return true;
}

Finish finish_update(const Place& p, JournalFile& file) {
    Update& u = *file.journal().update;
    // The reset's own lock files appear while the record says it runs, within its time limit
    // after the update began; any other lock is someone else's.
    std::vector<std::string> ours, others;
    const char* why = nullptr;
    for (std::string& lock : git_locks(p.repo_bytes)) {
        const double at = modified_at(lock);
        const char* other = u.phase != Phase::resetting
                                ? "found after that update's reset had gone through"
                            : at < u.started - file_time_slack_s ? "older than that update"
                            : at > u.started + reset_time_limit_s + file_time_slack_s
                                ? "made after that update's reset could still run"
                                : nullptr;
        if (other != nullptr && why == nullptr)
            why = other;
        (other == nullptr ? ours : others).push_back(std::move(lock));
    }
    if (!others.empty()) {
        note(p, "leaving ", some_of(others), " and the working copy as they are: not from ",
             update_name(u), " that was cut short (", why, ")");
        return Finish::left;
    }
    const std::string top = real_path(p.repo_bytes);
    if (top.empty() || any_git_may_work_in(top)) {
        note(p, "a running git may work in the working copy, leaving ", update_name(u),
             " that was cut short as it is for now");
        return Finish::left;
    }
    const std::string head = local_head(p);
    if (head != u.from && head != u.to) {
        note(p, "HEAD is ", head.empty() ? frame::from_utf8("unknown") : short_id(head),
             ", neither end of ", update_name(u),
             " that was cut short: something else moved it, leaving the working copy as it is");
        file.journal().update.reset();
        file.save();
        return Finish::stale;
    }

    Ref to = fs_str(u.to);
    const bool back = !git_run(p, git::commit_exists(to.get())).ok;
    if (back && !git_run(p, git::commit_exists(fs_str(u.from).get())).ok) {
        note(p, "neither commit of ", update_name(u),
             " that was cut short is in the repository, leaving the working copy as it is");
        return Finish::failed;
    }
    if (back) {
        note(p, update_name(u), " was cut short while ", name_of(u.phase), " and ", short_id(u.to),
             " is gone: going back to ", short_id(u.from));
        u.to = u.from;
        u.phase = Phase::resetting;
    } else {
        note(p, update_name(u), " was cut short while ", name_of(u.phase), ": finishing it");
    }
    for (const std::string& lock : ours) {
        if (unlink(lock.c_str()) != 0 && errno != ENOENT) {
            const int error = errno;
            note(p, "could not remove ", fs_str(lock), ": ", std::strerror(error));
            return Finish::failed;
        }
    }
    if (!ours.empty())
        note(p, "removed the lock(s) its reset left: ", some_of(ours));
    file.save();  // a kill from here on finishes to the same commit

    Ref target = fs_str(u.to);
    Outcome reset = git_run(p, git::reset_hard(target.get()));
    if (!reset.ok) {
        note(p, "git reset --hard failed: ", reset.err);
        return Finish::failed;
    }
    u.phase = Phase::cleaning;
    file.save();
    return clean_and_say(p) ? Finish::done : Finish::failed;
}

}  // namespace shipwarden::journal
