// The git invocations of the watcher and its features, each argument list defined here once
// (the arguments after "git"; the runner adds the program).
#pragma once

#include <Python.h>

#include "frame/call.h"
#include "frame/text.h"
#include "names.h"

namespace shipwarden::git {

inline constexpr long long fetch_timeout_s = 120;

// fetch origin <branch> --tags
inline frame::Ref fetch(PyObject* branch) {
    return frame::list_of({n::fetch, n::origin, branch, n::tags});
}
// ls-remote origin <branch>
inline frame::Ref ls_remote(PyObject* branch) {
    return frame::list_of({n::ls_remote, n::origin, branch});
}
// "origin/" + branch: the remote-tracking branch a fetch updates
inline frame::Ref tracking(PyObject* branch) {
    return frame::join("origin/", branch);
}
// rev-parse <rev>
inline frame::Ref rev_parse(PyObject* rev) {
    return frame::list_of({n::rev_parse, rev});
}
// diff --name-only <from> <to>. The ids may come from the remote's listing: one that starts
// with "-" would be taken as an option (--output=<file> writes a file), so such a pair is
// put behind --end-of-options, where git can only read it as a revision.
inline frame::Ref diff_names(PyObject* from, PyObject* to) {
    auto option_like = [](PyObject* id) {
        return PyUnicode_Check(id) && PyUnicode_GET_LENGTH(id) > 0 &&
               PyUnicode_READ_CHAR(id, 0) == '-';
    };
    if (option_like(from) || option_like(to))
        return frame::list_of({n::diff, n::name_only, n::end_of_options, from, to});
    return frame::list_of({n::diff, n::name_only, from, to});
}
// remote get-url origin
inline frame::Ref origin_url() {
    return frame::list_of({n::remote, n::get_url, n::origin});
}
// An update is this reset, then this clean: the working copy becomes wholly `target`, and
// untracked files go, except Dockerfile and the logs.
inline frame::Ref reset_hard(PyObject* target) {
    return frame::list_of({n::reset, n::hard, target});
}
inline frame::Ref clean_untracked() {
    return frame::list_of({n::clean, n::fd, n::exclude, n::dockerfile, n::exclude, n::logs});
}
// --no-optional-locks status --porcelain --untracked-files=no: one line per tracked file that
// differs from HEAD (the start-up repair's look at a working copy), without the index refresh
// that would take the index lock from under another git
inline frame::Ref status_tracked() {
    return frame::list_of({n::no_optional_locks, n::status, n::porcelain, n::untracked_no});
}
// cat-file -e <id>^{commit}: whether that commit is in the repository
inline frame::Ref commit_exists(PyObject* id) {
    return frame::list_of({n::cat_file, n::exists, frame::join(id, "^{commit}").get()});
}

}  // namespace shipwarden::git
