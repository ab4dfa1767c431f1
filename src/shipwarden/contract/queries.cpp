// get_local_head(), get_remote_head(), get_changed_files(): the three questions of every
// watch cycle, each reduced from a git result to a plain value. Git failures never raise;
// `run_git` and `log` are the module's current ones at every call.
#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/function.h"
#include "frame/text.h"
#include "functions.h"
#include "git/commands.h"
#include "git/secrets.h"
#include "names.h"
#include "ops/hooks.h"

namespace shipwarden {
namespace {
using frame::Ref;

// `rc != 0`, as the interpreter compares it.
bool failed(PyObject* rc) {
    Ref zero = frame::from_long(0);
    // The comparison is left to Python because rc is whatever object run_git returned: None, for
    // instance, differs from 0 and counts as a failure. A comparison that raises gives -1, which
    // is passed on as an exception.
    return frame::check_status(PyObject_RichCompareBool(rc, zero.get(), Py_NE)) != 0;
}

Ref stripped(PyObject* s) {
    return frame::call_method(s, n::strip);
}

// log(prefix + err.strip()), the error text cleared of secrets first.
void log_failure(Secrets& secrets, PyObject* globals, const char* prefix, PyObject* err) {
    Ref text = secrets.redact(globals, stripped(err).get());
    shipwarden::log(globals, frame::join(prefix, text).get());
}

// The commit id of the first listing line "<id>\t<ref>" whose ref ends with `branch`.
Ref first_listed(PyObject* out, PyObject* branch) {
    // With branch "main", the line "ab12\trefs/heads/main" splits into two fields, the second ends
    // with "main", and "ab12" is returned. Later lines are not looked at.
    Ref lines = frame::call_method(out, n::splitlines);
    Ref it = frame::check(PyObject_GetIter(lines.get()));
    while (Ref line = Ref::steal(PyIter_Next(it.get()))) {
        Ref fields = frame::call_method(line.get(), n::split, n::tab.get());
        const Py_ssize_t count = PyObject_Length(fields.get());
        // A negative length means an exception is already set. It has to be told apart from a mere
        // mismatch, or the loop would go on calling Python with that exception pending.
        if (count < 0)
            frame::raise_pending();
        // Anything without exactly one tab is no listing entry and is passed over.
        if (count != 2)
            continue;
        Ref name = frame::check(PySequence_GetItem(fields.get(), 1));
        if (frame::truthy(frame::call_method(name.get(), n::endswith, branch).get())) {
            Ref id = frame::check(PySequence_GetItem(fields.get(), 0));
            return stripped(id.get());
        }
    }
    // The loop stops on null, which means either the end of the lines or an error; only the error
    // state tells them apart.
    if (PyErr_Occurred())
        frame::raise_pending();
    // A listing without a matching line gives the same None as a git failure, but no log line.
    return frame::none();
}

// The commit of the remote-tracking branch a successful fetch has just brought up to date.
Ref tracking_head(PyObject* globals, PyObject* repo, PyObject* branch) {
    // Reads the local reference only and does not contact the remote, so the answer is as fresh as
    // the last update of the tracking branch. A failing rev-parse gives None without a log line.
    Ref tracking = git::tracking(branch);
    Ref args = git::rev_parse(tracking.get());
    auto [rc, out, err] = unpack3(shipwarden::run_git(globals, args.get(), repo).get());
    if (failed(rc.get()))
        return frame::none();
    return stripped(out.get());
}

Ref get_local_head_impl(frame::Call& c) {
    PyObject* globals = c.globals();
    Ref args = git::rev_parse_head();
    auto [rc, out, err] = unpack3(shipwarden::run_git(globals, args.get(), c.arg(0)).get());
    if (failed(rc.get()))
        return frame::none();
    return stripped(out.get());
}

Ref get_remote_head_impl(frame::Call& c) {
    PyObject* globals = c.globals();
    PyObject* repo = c.arg(0);
    PyObject* branch = c.arg(1);
    PyObject* module = frame::function_module(c.function());
    Secrets& secrets = Secrets::of(module);
    Ref fetch_args = git::fetch(branch);
    Ref fetch_timeout = frame::from_long(git::fetch_timeout_s);
    auto [rc, out, err] =
        unpack3(shipwarden::run_git(globals, fetch_args.get(), repo, fetch_timeout.get()).get());
    if (!failed(rc.get()))
        return tracking_head(globals, repo, branch);
    if (ModuleHooks::of(module).fetch_failed(module, globals, repo, branch, err.get()))
        return tracking_head(globals, repo, branch);
    log_failure(secrets, globals, "git fetch failed: ", err.get());

    // Straight from the remote's reference listing; the tracking branch stays as it was.
    Ref list_args = git::ls_remote(branch);
    auto [rc3, out3, err3] = unpack3(shipwarden::run_git(globals, list_args.get(), repo).get());
    if (failed(rc3.get())) {
        log_failure(secrets, globals, "git ls-remote also failed: ", err3.get());
        return frame::none();
    }
    return first_listed(out3.get(), branch);
}

// An empty list stands both for two commits without differences and for a failed diff, and nothing
// is logged, so a caller cannot tell them apart from the result.
Ref get_changed_files_impl(frame::Call& c) {
    PyObject* globals = c.globals();
    // The order matters to the caller's meaning: argument 1 is the commit to start from and
    // argument 2 the one to arrive at.
    Ref args = git::diff_names(c.arg(1), c.arg(2));
    auto [rc, out, err] = unpack3(shipwarden::run_git(globals, args.get(), c.arg(0)).get());
    Ref files = frame::new_list();
    if (failed(rc.get()))
        return files;
    // Goes through Python's own methods and iterator instead of assuming an exact str, since
    // run_git may have been replaced and its output may be another type.
    Ref lines = frame::call_method(out.get(), n::splitlines);
    Ref it = frame::check(PyObject_GetIter(lines.get()));
    while (Ref line = Ref::steal(PyIter_Next(it.get()))) {
        Ref path = stripped(line.get());
        // A blank line strips to an empty str, which is false, and adds no entry.
        if (frame::truthy(path.get()))
            frame::list_append(files.get(), path.get());
    }
    // An error in mid-iteration raises and drops the paths gathered so far, so a partial list is
    // never returned as complete.
    if (PyErr_Occurred())
        frame::raise_pending();
    return files;
}

constexpr frame::Param repo_params[] = {{"repo", "str", frame::Accept::Str}};
constexpr frame::Param remote_params[] = {
    {"repo", "str", frame::Accept::Str},
    {"branch", "str", frame::Accept::Str},
};
// The position in each of these tables is the index given to c.arg: here repo is 0, from_sha 1 and
// to_sha 2. Reordering a table means changing the implementation that reads it.
constexpr frame::Param changed_params[] = {
    {"repo", "str", frame::Accept::Str},
    {"from_sha", "str", frame::Accept::Str},
    {"to_sha", "str", frame::Accept::Str},
};

}  // namespace

const frame::FunctionSpec get_local_head_spec = {
    .name = "get_local_head",
    .qualname = "get_local_head",
    .doc =
        "get_local_head(repo: str) -> str | None\n\n"
        "Return the commit id the working copy at repo is at, or None when git fails.",
    .params = repo_params,
    .return_annotation = "str | None",
    .impl = get_local_head_impl,
};

const frame::FunctionSpec get_remote_head_spec = {
    .name = "get_remote_head",
    .qualname = "get_remote_head",
    .doc =
        "get_remote_head(repo: str, branch: str) -> str | None\n\n"
        "Fetch branch from origin and return the commit id of origin/<branch>; when the\n"
        "fetch fails, take the id from origin's reference listing instead. None when\n"
        "neither gives an answer.",
    .params = remote_params,
    .return_annotation = "str | None",
    .impl = get_remote_head_impl,
};

const frame::FunctionSpec get_changed_files_spec = {
    .name = "get_changed_files",
    .qualname = "get_changed_files",
    .doc =
        "get_changed_files(repo: str, from_sha: str, to_sha: str) -> list[str]\n\n"
        "Return the paths that differ between the two commits, in git's order; an empty\n"
        "list when git fails.",
    .params = changed_params,
    .return_annotation = "list[str]",
    .impl = get_changed_files_impl,
};

}  // namespace shipwarden
