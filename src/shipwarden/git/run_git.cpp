// run_git(): the watcher's way of running git.
#include "calls.h"

#include <chrono>
#include <csignal>

#include "frame/error.h"
#include "frame/function.h"
#include "frame/module.h"
#include "frame/text.h"
#include "functions.h"
#include "git/credential.h"
#include "git/run_observer.h"
#include "git/token_file.h"

namespace shipwarden {
namespace {
using frame::Ref;

// ["git", *args] as a new list; `args` itself is left alone.
Ref git_argv(PyObject* args) {
    const Py_ssize_t n = PyList_GET_SIZE(args);
    Ref argv = frame::new_list(n + 1);
    PyList_SET_ITEM(argv.get(), 0, Py_NewRef(n::git.get()));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(argv.get(), i + 1, Py_NewRef(PyList_GET_ITEM(args, i)));
    return argv;
}

bool reaches_remote(PyObject* args) {
    if (PyList_GET_SIZE(args) == 0)
        return false;
    PyObject* first = PyList_GET_ITEM(args, 0);
    return PyUnicode_Check(first) &&
           (PyUnicode_Compare(first, n::fetch) == 0 || PyUnicode_Compare(first, n::ls_remote) == 0);
}

Ref timeout_message(PyObject* args, PyObject* timeout) {
    Ref joined = frame::check(PyUnicode_Join(frame::from_utf8(" ").get(), args));
    return frame::join("git ", joined, " timed out after ", frame::str_of(timeout), "s");
}

// What a time-out or an interrupt leaves of a git run: the child's process group (git and
// every helper it started, the https transport among them) is killed and the child reaped.
// The group is the child's own (process_group=0), so this never reaches the watcher's group.
void end_group(PyObject* globals, PyObject* proc) {
    Ref pid = frame::getattr(proc, n::pid);
    int overflow = 0;
    const long long id =
        PyLong_Check(pid.get()) ? PyLong_AsLongLongAndOverflow(pid.get(), &overflow) : 0;
    if (id > 0) {  // never 0: that would be the watcher's own group
        Ref os = frame::global(globals, n::os);
        Ref sigkill = frame::from_long(SIGKILL);
        frame::catch_exception(
            [&] { frame::call_method(os.get(), n::killpg, pid.get(), sigkill.get()); },
            [](frame::Error&) {});  // nothing of the group is left
    }
    frame::call_method(proc, n::wait);
    for (PyObject* name : {n::stdout_.get(), n::stderr_.get()}) {
        Ref stream = frame::getattr(proc, name);
        if (stream.get() != Py_None)
            frame::call_method(stream.get(), n::close);
    }
}

// subprocess.Popen(["git", *args], cwd=cwd, stdin=DEVNULL, stdout=PIPE, stderr=PIPE,
// text=True, process_group=0[, env=env]): subprocess.run's child, in a group of its own.
Ref start_git(PyObject* subprocess, PyObject* argv, PyObject* cwd, PyObject* env) {
    Ref popen = frame::getattr(subprocess, n::Popen);
    Ref devnull = frame::getattr(subprocess, n::DEVNULL);
    Ref pipe = frame::getattr(subprocess, n::PIPE);
    Ref own_group = frame::from_long(0);
    if (env == nullptr) {
        Ref kwnames =
            frame::check(PyTuple_Pack(6, n::cwd.get(), n::stdin_.get(), n::stdout_.get(),
                                      n::stderr_.get(), n::text.get(), n::process_group.get()));
        return frame::call_kw(
            popen.get(), {argv}, kwnames.get(),
            {cwd, devnull.get(), pipe.get(), pipe.get(), Py_True, own_group.get()});
    }
    Ref kwnames = frame::check(PyTuple_Pack(7, n::cwd.get(), n::stdin_.get(), n::stdout_.get(),
                                            n::stderr_.get(), n::text.get(), n::process_group.get(),
                                            n::env.get()));
    return frame::call_kw(
        popen.get(), {argv}, kwnames.get(),
        {cwd, devnull.get(), pipe.get(), pipe.get(), Py_True, own_group.get(), env});
}

// The run's command (git's first argument) and how long it took, for whoever observes runs;
// a run that could not start is no run.
class RunClock {
public:
    explicit RunClock(PyObject* args) : args_(args), start_(std::chrono::steady_clock::now()) {}
    void finished() const noexcept {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        PyObject* first = PyList_GET_SIZE(args_) > 0 ? PyList_GET_ITEM(args_, 0) : nullptr;
        Py_ssize_t size = 0;
        const char* text =
            first != nullptr && PyUnicode_Check(first) ? PyUnicode_AsUTF8AndSize(first, &size) : "";
        if (text == nullptr) {
            PyErr_Clear();  // a command that is no UTF-8 text is timed as "" all the same
            text = "";
            size = 0;
        }
        report_git_run(std::string_view(text, static_cast<std::size_t>(size)), seconds);
    }

private:
    PyObject* args_;
    std::chrono::steady_clock::time_point start_;
};

Ref run_git_impl(frame::Call& c) {
    PyObject* globals = c.globals();
    PyObject* args = c.arg(0);
    PyObject* cwd = c.arg(1);
    PyObject* timeout = c.arg(2);
    Ref subprocess = frame::global(globals, n::subprocess);
    Ref result;
    frame::catch_exception(
        [&] {
            Ref argv = git_argv(args);
            Ref credential = frame::global(globals, n::origin_credential);
            const bool network = reaches_remote(args);
            if (network)  // a token file in use supplies the credential, read now
                credential = network_credential(frame::function_module(c.function()), globals,
                                                std::move(credential));
            Ref env;
            if (credential.get() != Py_None && network)
                env = credential_env(globals, credential.get());  // this one child only
            const RunClock clock(args);
            Ref proc = start_git(subprocess.get(), argv.get(), cwd, env.get());
            Ref outputs;
            frame::on_error(
                [&] {
                    Ref communicate = frame::getattr(proc.get(), n::communicate);
                    Ref kwnames = frame::check(PyTuple_Pack(1, n::timeout.get()));
                    outputs = frame::call_kw(communicate.get(), {}, kwnames.get(), {timeout});
                },
                [&] {
                    end_group(globals, proc.get());
                    clock.finished();
                });
            clock.finished();
            Ref rc = frame::getattr(proc.get(), n::returncode);
            Ref out = frame::check(PySequence_GetItem(outputs.get(), 0));
            Ref err = frame::check(PySequence_GetItem(outputs.get(), 1));
            if (!frame::truthy(out.get()))
                out = Ref::borrow(n::empty);
            if (!frame::truthy(err.get()))
                err = Ref::borrow(n::empty);
            result = frame::check(PyTuple_Pack(3, rc.get(), out.get(), err.get()));
        },
        [&](frame::Error& e) {
            // A time-out always gives its own message, never the generic text.
            Ref expired = frame::getattr(subprocess.get(), n::TimeoutExpired);
            Ref message = e.matches(expired.get()) ? timeout_message(args, timeout)
                                                   : frame::str_of(e.value());
            result = frame::check(Py_BuildValue("(isO)", -1, "", message.get()));
        });
    return result;
}

constexpr frame::Param run_git_params[] = {
    {"args", "list[str]", frame::Accept::List},
    {"cwd", "str", frame::Accept::Str},
    {"timeout", "int", frame::Accept::Int, frame::default_int(60)},
};

}  // namespace

const frame::FunctionSpec run_git_spec = {
    .name = "run_git",
    .qualname = "run_git",
    .doc =
        "run_git(args: list[str], cwd: str, timeout: int = 60) -> tuple[int, str, str]\n\n"
        "Run git with the given arguments in cwd and return (returncode, stdout, stderr);\n"
        "a time-out or a failure to run gives returncode -1 and the problem in stderr.",
    .params = run_git_params,
    .return_annotation = "tuple[int, str, str]",
    .impl = run_git_impl,
};

}  // namespace shipwarden
