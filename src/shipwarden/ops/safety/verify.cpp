// The check before applying, from git's objects: the changed files come from `git diff-tree`
// with their new blob ids, their contents from one `git cat-file --batch`, so the working
// copy and its index are never touched.
#include "ops/safety/verify.h"

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/text.h"
#include "functions.h"
#include "git/commands.h"
#include "git/commit_id.h"
#include "git/runner.h"
#include "git/secrets.h"
#include "names.h"

namespace shipwarden {
namespace {
using frame::Ref;

// Given to each git_bytes call separately, so the diff-tree and the cat-file of one check may each
// take up to 60 seconds.
constexpr long long git_timeout_s = 60;

// Picks how file_problem checks a file. A file of kind none is dropped in changed_blobs, so its
// contents are never asked of git.
enum class Kind { none, python, json, toml };

// One changed file to check. The contents are fetched by id, so an odd path cannot upset the
// request; the path only picks the kind and names the file in messages.
struct Blob {
    std::string path;  // file-system bytes, as git stores them
    std::string id;
    Kind kind;
};

// Goes by the ending alone and minds case: "a/b.py" is python, while "B.PY" and a script without
// an extension are none.
Kind kind_of(std::string_view path) {
    if (path.ends_with(".py"))
        return Kind::python;
    if (path.ends_with(".json"))
        return Kind::json;
    if (path.ends_with(".toml"))
        return Kind::toml;
    return Kind::none;
}

// Borrows the object's buffer without a copy, NUL bytes included. The argument must be a bytes
// object, as its type is not checked, and must outlive the view.
std::string_view view_of(PyObject* bytes) {
    return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

// The reverse of view_of: it copies, so the result no longer depends on the buffer behind `s`.
Ref bytes_of(std::string_view s) {
    return frame::check(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// A path for a log line: undecodable bytes shown as escapes, so the line always prints.
Ref display_path(std::string_view path) {
    return frame::check(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()),
                                             "backslashreplace"));
}

// The regular files that `to` changed or added since `from` (deleted files, links and
// submodules are left out), from raw `diff-tree -z` records ":<mode> <mode> <id> <id>
// <status>" NUL <path> NUL (a second path follows for a copy or a rename).
bool changed_blobs(PyObject* module, PyObject* globals, PyObject* repo, PyObject* from,
                   PyObject* to, std::vector<Blob>& blobs, Ref& err) {
    // False means that git itself failed, with its reason in `err`; verify_commit then answers
    // unchecked rather than failed.
    Ref args = git::diff_tree_raw(from, to);
    GitBytes r = git_bytes(module, globals, args.get(), repo);
    if (r.rc != 0) {
        err = r.err;
        return false;
    }
    const std::string_view out = view_of(r.out.get());
    std::size_t pos = 0;
    // Takes the text up to the next NUL and steps past it. After the last record `pos` equals the
    // size of the output, nothing more is found, and the loop below ends.
    auto field = [&](std::string_view& value) {
        const std::size_t end = out.find('\0', pos);
        if (end == std::string_view::npos)
            return false;
        value = out.substr(pos, end - pos);
        pos = end + 1;
        return true;
    };
    std::string_view meta, path;
    while (field(meta) && field(path)) {
        // ":100644 100644 <old id> <new id> M"
        if (meta.size() < 2 || meta[0] != ':')
            break;
        // For ":100644 100644 <old id> <new id> M", splitting from index 1 skips the colon and
        // gives old mode, new mode, old id, new id and status. When the blanks run out, `start`
        // stays at the end of the record, so the remaining parts come out empty instead of out of
        // range.
        std::string_view parts[5];
        std::size_t start = 1;
        for (std::string_view& part : parts) {
            const std::size_t blank = meta.find(' ', start);
            part = meta.substr(start, blank == std::string_view::npos ? meta.npos : blank - start);
            start = blank == std::string_view::npos ? meta.size() : blank + 1;
        }
        // The status of a rename or copy carries a score, as in "R100", hence the test on its
        // first letter. The second path overwrites the first, so the file is checked under its new
        // name; left unread, it would be taken for the next record's head.
        if ((parts[4].starts_with('R') || parts[4].starts_with('C')) && !field(path))
            break;
        const Kind kind = kind_of(path);
        // parts[1] is the new mode. Only plain and executable files pass: a deletion has 000000
        // there, a link 120000 and a submodule 160000.
        if (kind != Kind::none && (parts[1] == "100644" || parts[1] == "100755"))
            blobs.push_back({std::string(path), std::string(parts[3]), kind});
    }
    return true;
}

// The contents of the blobs, in order, from "<id> blob <size>\n<content>\n" answers.
bool read_blobs(PyObject* module, PyObject* globals, PyObject* repo, const std::vector<Blob>& blobs,
                std::vector<Ref>& contents, Ref& err) {
    // With nothing to check, no git process is started, and verify_commit goes on with zero files.
    if (blobs.empty())
        return true;
    // One id to a line. Git answers line by line in the same order, so two files with the same
    // contents ask twice and get two answers, and contents[i] belongs to blobs[i].
    std::string request;
    for (const Blob& b : blobs)
        request += b.id + "\n";
    Ref args = git::cat_file_batch();
    GitBytes r = git_bytes(module, globals, args.get(), repo, bytes_of(request).get());
    if (r.rc != 0) {
        err = r.err;
        return false;
    }
    const std::string_view out = view_of(r.out.get());
    std::size_t pos = 0;
    for (const Blob& b : blobs) {
        const std::size_t eol = out.find('\n', pos);
        // The answer must repeat the id asked for and say that it is a blob. For an object git
        // does not have, the header is "<id> missing", which leaves `digits` empty and is refused
        // below.
        const std::string expected = b.id + " blob ";
        const std::string_view header =
            eol == std::string_view::npos ? std::string_view() : out.substr(pos, eol - pos);
        const std::string_view digits =
            header.starts_with(expected) ? header.substr(expected.size()) : std::string_view();
        std::size_t size = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
        // The order of these tests matters: without a newline `eol` is npos and `eol + 1` wraps to
        // 0, but `digits` is then empty and the test stops before the subtraction. The `end` test
        // refuses a size with anything after its digits, and the last one refuses contents that
        // were cut short.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
            out.size() - (eol + 1) < size) {
            err = frame::join("unexpected answer from git cat-file for ", display_path(b.path));
            return false;
        }
        contents.push_back(bytes_of(out.substr(eol + 1, size)));
        // Steps over the contents and the newline git adds after them. With a 40-digit id and size
        // 3, the first header is 47 characters, so `eol` is 47, the contents are at 48 to 50, the
        // newline at 51 and the next header at 52.
        pos = eol + 1 + size + 1;
    }
    return true;
}

// Warnings are off while a file compiles: a SyntaxWarning is no failure, and the watcher's
// output stays its log lines.
class WarningsIgnored {
public:
    // Enters Python's warnings.catch_warnings(action="ignore"). If this throws, the destructor
    // does not run, so a context that was not entered is not exited either.
    WarningsIgnored() {
        Ref warnings = frame::import("warnings");
        Ref kwnames = frame::check(PyTuple_Pack(1, n::action.get()));
        cm_ = frame::call_kw(frame::getattr(warnings.get(), n::catch_warnings).get(), {},
                             kwnames.get(), {n::ignore.get()});
        frame::call_method(cm_.get(), n::cm_enter);
    }
    // Restores the earlier warning filters, also when compile raised and the scope is left by an
    // exception. The three None arguments tell the context manager that no exception is passing
    // through it.
    ~WarningsIgnored() {
        frame::in_cleanup(cm_.get(), [&] {
            frame::call_method(cm_.get(), n::cm_exit, Py_None, Py_None, Py_None);
        });
    }
    WarningsIgnored(const WarningsIgnored&) = delete;
    WarningsIgnored& operator=(const WarningsIgnored&) = delete;

private:
    Ref cm_;
};

// "SyntaxError: <message> (line N)" for a syntax error, "<Type>: <text>" for the rest.
Ref describe(PyObject* exc) {
    // Subclasses such as IndentationError match as well and keep their own name in the text, since
    // the type is read from the exception itself.
    if (!PyErr_GivenExceptionMatches(exc, PyExc_SyntaxError))
        return frame::describe_exception(exc);
    Ref type = frame::check(PyType_GetName(Py_TYPE(exc)));
    Ref message = frame::str_of(frame::getattr(exc, n::msg).get());
    Ref line = frame::getattr(exc, n::lineno);
    // A syntax error can come without a line number; the "(line N)" part is then left out.
    if (line.get() == Py_None)
        return frame::join(type, ": ", message);
    return frame::join(type, ": ", message, " (line ", frame::str_of(line.get()), ")");
}

// What checking `content` raises, described; an empty Ref when it passes.
Ref file_problem(PyObject* globals, const Blob& blob, PyObject* content) {
    Ref problem;
    frame::catch_exception(
        [&] {
            switch (blob.kind) {
                case Kind::python: {
                    Ref name = display_path(blob.path);
                    Ref compile = frame::global(globals, n::compile);
                    Ref kwnames = frame::check(PyTuple_Pack(1, n::dont_inherit.get()));
                    // Declared last before the call, so that the filters are changed only while
                    // the file compiles.
                    WarningsIgnored quiet;
                    // The contents go in as bytes, so Python itself honours a coding line or a
                    // byte order mark in the file. With dont_inherit set, no `from __future__`
                    // setting of the calling code changes how the file compiles. The resulting
                    // code object is dropped without being run.
                    frame::call_kw(compile.get(), {content, name.get(), n::exec.get()},
                                   kwnames.get(), {Py_True});
                    break;
                }
                case Kind::json:
                    // json.loads takes bytes and detects UTF-8, UTF-16 or UTF-32 by itself, so
                    // nothing is decoded first.
                    frame::call_method(frame::import("json").get(), n::loads, content);
                    break;
                case Kind::toml: {
                    // tomllib.loads accepts only str. Decoding happens inside the guarded part, so
                    // a file that is not valid UTF-8 is reported as that file's problem.
                    Ref text = frame::call_method(content, n::decode, n::utf_8.get());
                    frame::call_method(frame::import("tomllib").get(), n::loads, text.get());
                    break;
                }
                case Kind::none:
                    break;
            }
        },
        [&](frame::Error& e) { problem = describe(e.value()); });
    return problem;
}

// Text from git usually ends in a newline, which would otherwise split the log line before ", will
// retry next cycle".
Ref stripped(PyObject* s) {
    return frame::call_method(s, n::strip);
}

// A line of the check, cleared of secrets: it may quote git's errors or the command's output.
void report(PyObject* module, PyObject* globals, PyObject* line) {
    log(globals, Secrets::of(module).redact(globals, line).get());
}

}  // namespace

GitBytes git_bytes(PyObject* module, PyObject* globals, PyObject* args, PyObject* repo,
                   PyObject* input, PyObject* env) {
    GitBytes r;
    Ref subprocess = frame::global(globals, n::subprocess);
    Ref timeout = frame::from_long(git_timeout_s);
    // An exception caught here becomes rc -1 with its text in `err`, so callers have one test, rc
    // != 0, for a git that failed and a git that could not be run. `out` may be unset then and
    // must not be read before that test.
    frame::catch_exception(
        [&] {
            Ref argv = git_argv(args);
            Py_ssize_t size = 0;
            // `args` must be a list with at least one item, its first the git subcommand. The word
            // borrows that string's buffer, so `args` has to outlive the launch.
            const char* word = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(args, 0), &size);
            if (word == nullptr)
                frame::raise_pending();
            const std::string_view command(word, static_cast<std::size_t>(size));
            Step step(module, globals, "git " + std::string(command), {}, OnStop::end_now);
            Piped launch{argv.get(), repo, timeout.get(), env, input};
            launch.command = command;
            PipedResult done = run_piped(subprocess.get(), step, launch);
            Ref rc = frame::getattr(done.proc.get(), n::returncode);
            r.rc = PyLong_AsLongLong(rc.get());
            // -1 is also what the conversion returns on error, so only a pending exception tells
            // the two apart.
            if (r.rc == -1 && PyErr_Occurred())
                frame::raise_pending();
            r.out = frame::check(PySequence_GetItem(done.outputs.get(), 0));
            Ref err = frame::check(PySequence_GetItem(done.outputs.get(), 1));
            // Git may quote paths that are not UTF-8; replacing the bad bytes keeps an error
            // message from raising an error of its own.
            r.err = frame::call_method(err.get(), n::decode, n::utf_8.get(), n::replace.get());
        },
        [&](frame::Error& e) {
            // Set again because the exception may have come after the process's own exit status
            // was stored, and a 0 left there would read as success.
            r.rc = -1;
            Ref expired = frame::getattr(subprocess.get(), n::TimeoutExpired);
            if (e.matches(expired.get())) {
                Ref joined = frame::check(PyUnicode_Join(frame::from_utf8(" ").get(), args));
                r.err = frame::join("git ", joined, " timed out after ", timeout, "s");
            } else {
                r.err = frame::str_of(e.value());
            }
        });
    return r;
}

Verdict verify_commit(PyObject* module, PyObject* globals, const Settings& settings, PyObject* repo,
                      PyObject* from, PyObject* to) {
    const Ref id = short_id(head_text(to));
    Ref failed_prefix = frame::join(
        "Commit ", id, " failed its check, holding it back until the branch moves on: ");
    // Every way of not reaching a verdict ends here, so the caller gets one log line and may try
    // the same commit again.
    auto unchecked = [&](PyObject* why) {
        report(module, globals,
               frame::join("Could not check ", id, ": ", stripped(why), ", will retry next cycle")
                   .get());
        return Verdict::unchecked;
    };
    // The ids go on git's command lines and the reset applies `to`: anything but a commit id
    // (a listing line of a hostile remote could be an option) is not checked at all.
    if (!is_commit_id(head_text(from)) || !is_commit_id(head_text(to)))
        return unchecked(frame::from_utf8("the head is not a commit id").get());

    std::vector<Blob> blobs;
    std::vector<Ref> contents;
    Ref err;
    if (!changed_blobs(module, globals, repo, from, to, blobs, err) ||
        !read_blobs(module, globals, repo, blobs, contents, err))
        return unchecked(err.get());

    // All files are checked even after one fails, but only the first problem is quoted. With three
    // failing files the line ends in "(and 2 more file(s) failing)".
    Ref first;
    std::size_t failing = 0;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        Ref problem = file_problem(globals, blobs[i], contents[i].get());
        if (!problem)
            continue;
        if (failing++ == 0)
            first = frame::join(display_path(blobs[i].path), ": ", problem);
    }
    if (failing > 0) {
        frame::Text line;
        line << failed_prefix << first;
        if (failing > 1)
            (line << " (and ").decimal(static_cast<long long>(failing - 1))
                << " more file(s) failing)";
        report(module, globals, line.finish().get());
        return Verdict::failed;
    }

    // Reached only when every file passed, so the operator's command is not started for a commit
    // already known to fail.
    if (!settings.verify_command.empty()) {
        Ref detail;
        switch (run_verify_command(module, globals, settings, repo, to, detail)) {
            case Verdict::failed:
                report(module, globals, frame::join(failed_prefix, detail).get());
                return Verdict::failed;
            // A command that could not be tried does not count against the commit: nothing is held
            // back, and the reason in `detail` is logged with the retry message.
            case Verdict::unchecked:
                return unchecked(detail.get());
            case Verdict::passed:
                break;
        }
    }
    // The count may be 0, when the commit changed no file of a checked kind; that is a pass too.
    frame::Text line;
    line << "Check passed for " << id << ": ";
    line.decimal(static_cast<long long>(blobs.size())) << " file(s) compiled or parsed";
    if (!settings.verify_command.empty())
        line << ", verify command exited with status 0";
    report(module, globals, line.finish().get());
    return Verdict::passed;
}

}  // namespace shipwarden
