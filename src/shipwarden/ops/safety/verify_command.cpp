// The operator's command of the check before applying. The commit is checked out into a
// scratch directory through an index file of the scratch directory's own (`git read-tree`,
// then `git checkout-index --prefix`), so that neither the working copy, nor its index, nor
// anything else in its .git changes; the directory is removed afterwards. The command runs
// from its argument list without a shell, with its output in a file, through the runner
// (git/runner.h): in its own session, ended with everything it started on its time limit,
// when it ends, and at once on a stop.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/fspath.h"
#include "frame/posix_handles.h"
#include "frame/text.h"
#include "git/commands.h"
#include "git/runner.h"
#include "names.h"
#include "ops/safety/verify.h"
#include "settings.h"

namespace shipwarden {
namespace {
using frame::Ref;

constexpr std::size_t tail_bytes = 4096;  // read from the end of the output for its last line
constexpr Py_ssize_t max_line = 200;      // characters of that line shown

// A directory of the system's temporary area, removed with what it holds when the object goes.
class ScratchDir {
public:
    ScratchDir() {
        Ref tempfile = frame::import("tempfile");
        Ref kwnames = frame::check(PyTuple_Pack(1, n::prefix.get()));
        path_ = frame::call_kw(frame::getattr(tempfile.get(), n::mkdtemp).get(), {}, kwnames.get(),
                               {frame::from_utf8("shipwarden-check-").get()});
    }
    ~ScratchDir() {
        frame::in_cleanup(path_.get(), [&] {
            Ref shutil = frame::import("shutil");
            Ref kwnames = frame::check(PyTuple_Pack(1, n::ignore_errors.get()));
            frame::call_kw(frame::getattr(shutil.get(), n::rmtree).get(), {path_.get()},
                           kwnames.get(), {Py_True});
        });
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    Ref below(const char* name) const { return frame::join(path_, "/", name); }

private:
    Ref path_;
};

// The commit's files under `tree`, through an index file at `index`.
bool check_out(PyObject* module, PyObject* globals, PyObject* repo, PyObject* commit,
               PyObject* index, PyObject* tree, Ref& detail) {
    Ref env = environment_copy(globals);
    frame::dict_set(env.get(), n::index_var, index);
    Ref read = git::read_tree(commit);
    Ref write = git::checkout_index_under(tree);
    for (PyObject* args : {read.get(), write.get()}) {
        GitBytes r = git_bytes(module, globals, args, repo, nullptr, env.get());
        if (r.rc != 0) {
            detail = frame::join("could not check the commit out: ",
                                 frame::call_method(r.err.get(), n::strip));
            return false;
        }
    }
    // An empty tree checks out no directory at all.
    Ref os = frame::global(globals, n::os);
    Ref kwnames = frame::check(PyTuple_Pack(1, n::exist_ok.get()));
    frame::call_kw(frame::getattr(os.get(), n::makedirs).get(), {tree}, kwnames.get(), {Py_True});
    return true;
}

// The last line of the file that is not blank, stripped and cut to max_line characters.
Ref last_line(const std::string& path) {
    std::string tail;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const off_t size = ::lseek(fd, 0, SEEK_END);
        const off_t from =
            size > static_cast<off_t>(tail_bytes) ? size - static_cast<off_t>(tail_bytes) : 0;
        char buf[tail_bytes];
        const ssize_t n = size >= 0 ? ::pread(fd, buf, sizeof buf, from) : -1;
        if (n > 0)
            tail.assign(buf, static_cast<std::size_t>(n));
        ::close(fd);
    }
    Ref text = frame::check(
        PyUnicode_DecodeUTF8(tail.data(), static_cast<Py_ssize_t>(tail.size()), "replace"));
    Ref lines = frame::call_method(text.get(), n::splitlines);
    for (Py_ssize_t i = PyList_GET_SIZE(lines.get()); i-- > 0;) {
        Ref line = frame::call_method(PyList_GET_ITEM(lines.get(), i), n::strip);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(line.get());
        if (length == 0)
            continue;
        if (length <= max_line)
            return line;
        return frame::join(frame::check(PyUnicode_Substring(line.get(), 0, max_line)), "...");
    }
    return {};
}

}  // namespace

Verdict run_verify_command(PyObject* module, PyObject* globals, const Settings& settings,
                           PyObject* repo, PyObject* commit, Ref& detail) {
    ScratchDir scratch;
    Ref tree = scratch.below("tree/");
    if (!check_out(module, globals, repo, commit, scratch.below("index").get(), tree.get(), detail))
        return Verdict::unchecked;

    const std::string output = frame::fs_encoded(scratch.below("output").get());
    frame::Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) {
        detail = frame::join("could not create the command's output file: ", std::strerror(errno));
        return Verdict::unchecked;
    }
    // As str (os.fsdecode): the same bytes reach exec, and messages show plain names.
    Ref argv = frame::new_list();
    for (const std::string& word : settings.verify_command)
        frame::list_append(argv.get(), fs_str(word).get());
    const CommandEnd end = run_command(
        module, globals, Command{argv.get(), tree.get(), out.get(), settings.verify_timeout_s});
    out.close();
    if (!end.started) {
        detail = frame::join("verify command could not start: ", end.error);
        return Verdict::failed;
    }
    const bool ended = !end.timed_out;
    const long long rc = end.status;
    if (ended && rc == 0)
        return Verdict::passed;

    frame::Text text;
    text << "verify command ";
    if (!ended) {
        text << "timed out after ";
        text.number(settings.verify_timeout_s) << "s";
    } else if (rc > 0) {
        text << "exited with status ";
        text.decimal(rc);
    } else {
        text << "was ended by signal ";
        text.decimal(-rc);
    }
    if (Ref line = last_line(output))
        text << "; last output: " << line;
    detail = text.finish();
    return Verdict::failed;
}

}  // namespace shipwarden
