// The git invocations of the watcher and its features: every argument list is defined here once
// (the arguments after "git"; the runner adds the program), from the words below.
#pragma once

#include <Python.h>

#include <iterator>

#include "frame/call.h"
#include "frame/names.h"
#include "frame/text.h"

namespace shipwarden::git {

inline constexpr long long fetch_timeout_s = 120;

// The words of the lists, interned once.
namespace word {
using frame::Name;
inline Name fetch{"fetch"}, ls_remote{"ls-remote"}, rev_parse{"rev-parse"}, diff{"diff"},
    reset{"reset"}, clean{"clean"}, remote{"remote"}, diff_tree{"diff-tree"}, cat_file{"cat-file"},
    read_tree{"read-tree"}, checkout_index{"checkout-index"}, merge_base{"merge-base"},
    status{"status"};
inline Name origin{"origin"}, tags{"--tags"}, HEAD{"HEAD"}, name_only{"--name-only"},
    end_of_options{"--end-of-options"}, hard{"--hard"}, fd{"-fd"}, exclude{"-e"},
    dockerfile{"Dockerfile"}, logs{"*.log"}, get_url{"get-url"}, porcelain{"--porcelain"},
    untracked_no{"--untracked-files=no"}, no_optional_locks{"--no-optional-locks"}, exists{"-e"},
    recursive{"-r"}, nul{"-z"}, batch{"--batch"}, all{"-a"}, is_ancestor{"--is-ancestor"};
}  // namespace word

// The commands, by the first word of their lists, in the order the metrics show them: a run
// is counted under its first word, and one whose first word is none of these (the status
// below starts with an option) as "other".
inline const frame::Name* const commands[] = {
    &word::fetch,    &word::ls_remote, &word::rev_parse,      &word::diff,
    &word::reset,    &word::clean,     &word::remote,         &word::diff_tree,
    &word::cat_file, &word::read_tree, &word::checkout_index, &word::merge_base,
};
inline constexpr std::size_t command_count = std::size(commands);

// fetch origin <branch> --tags
inline frame::Ref fetch(PyObject* branch) {
    return frame::list_of({word::fetch, word::origin, branch, word::tags});
}
// The same fetch with a forcing refspec +refs/tags/<tag>:refs/tags/<tag> for each of `tags`
// (a list of str) and for nothing else: tags that moved on the remote replace the local ones.
inline frame::Ref fetch_forcing_tags(PyObject* branch, PyObject* tags) {
    frame::Ref args = fetch(branch);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tags); ++i) {
        PyObject* tag = PyList_GET_ITEM(tags, i);
        frame::list_append(args.get(), frame::join("+refs/tags/", tag, ":refs/tags/", tag).get());
    }
    return args;
}
// ls-remote origin <branch>
inline frame::Ref ls_remote(PyObject* branch) {
    return frame::list_of({word::ls_remote, word::origin, branch});
}
// "origin/" + branch: the remote-tracking branch a fetch updates
inline frame::Ref tracking(PyObject* branch) {
    return frame::join("origin/", branch);
}
// rev-parse <rev>
inline frame::Ref rev_parse(PyObject* rev) {
    return frame::list_of({word::rev_parse, rev});
}
// rev-parse HEAD
inline frame::Ref rev_parse_head() {
    return rev_parse(word::HEAD);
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
        return frame::list_of({word::diff, word::name_only, word::end_of_options, from, to});
    return frame::list_of({word::diff, word::name_only, from, to});
}
// remote get-url origin
inline frame::Ref origin_url() {
    return frame::list_of({word::remote, word::get_url, word::origin});
}
// An update is this reset, then this clean: the working copy becomes wholly `target`, and
// untracked files go, except Dockerfile and the logs.
inline frame::Ref reset_hard(PyObject* target) {
    return frame::list_of({word::reset, word::hard, target});
}
inline frame::Ref clean_untracked() {
    return frame::list_of(
        {word::clean, word::fd, word::exclude, word::dockerfile, word::exclude, word::logs});
}
// --no-optional-locks status --porcelain --untracked-files=no: one line per tracked file that
// differs from HEAD (the start-up repair's look at a working copy), without the index refresh
// that would take the index lock from under another git
inline frame::Ref status_tracked() {
    return frame::list_of(
        {word::no_optional_locks, word::status, word::porcelain, word::untracked_no});
}
// cat-file -e <id>^{commit}: whether that commit is in the repository
inline frame::Ref commit_exists(PyObject* id) {
    return frame::list_of({word::cat_file, word::exists, frame::join(id, "^{commit}").get()});
}
// diff-tree -r -z <from> <to>: the raw records of what `to` changed since `from`, NUL-separated,
// with the new blob ids (the check before applying reads the files from them). Both are
// commit ids checked before.
inline frame::Ref diff_tree_raw(PyObject* from, PyObject* to) {
    return frame::list_of({word::diff_tree, word::recursive, word::nul, from, to});
}
// cat-file --batch: the objects named on its standard input, each with its header
inline frame::Ref cat_file_batch() {
    return frame::list_of({word::cat_file, word::batch});
}
// read-tree <commit>: the commit's tree into the index (GIT_INDEX_FILE: a scratch index)
inline frame::Ref read_tree(PyObject* commit) {
    return frame::list_of({word::read_tree, commit});
}
// checkout-index -a --prefix=<dir>: every file of the index written under `dir` (which ends
// with "/")
inline frame::Ref checkout_index_under(PyObject* dir) {
    return frame::list_of({word::checkout_index, word::all, frame::join("--prefix=", dir).get()});
}
// merge-base --is-ancestor <older> <newer>: exit status 0 when `older` is an ancestor of
// `newer` (or the same commit)
inline frame::Ref is_ancestor(PyObject* older, PyObject* newer) {
    return frame::list_of({word::merge_base, word::is_ancestor, older, newer});
}

}  // namespace shipwarden::git
