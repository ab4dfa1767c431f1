// run_git(): the contract's git runner, one client of the runner (git/runner.h). Its results,
// messages and lookups are the contract's: `subprocess` is the module's at each call, every
// outcome of the child is folded into the (rc, out, err) triple.
#include <string>
#include <string_view>

#include "frame/call.h"
#include "frame/error.h"
#include "frame/function.h"
#include "frame/private_dir.h"
#include "frame/text.h"
#include "functions.h"
#include "git/runner.h"
#include "git/secrets.h"
#include "names.h"

namespace shipwarden {
namespace {
using frame::Ref;

// git's command word (the first argument), for the stop's rules; empty when there is none.
std::string_view command_word(PyObject* args) {
    if (PyList_GET_SIZE(args) == 0 || !PyUnicode_Check(PyList_GET_ITEM(args, 0)))
        return {};
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(args, 0), &size);
    if (s == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
            frame::raise_pending();
        PyErr_Clear();  // a word with surrogates: no command the stop's rules know
        return {};
    }
    return {s, static_cast<std::size_t>(size)};
}

Ref timeout_message(PyObject* args, PyObject* timeout) {
    Ref joined = frame::check(PyUnicode_Join(frame::from_utf8(" ").get(), args));
    return frame::join("git ", joined, " timed out after ", frame::str_of(timeout), "s");
}

Ref run_git_impl(frame::Call& c) {
    PyObject* module = frame::function_module(c.function());
    PyObject* globals = c.globals();
    PyObject* args = c.arg(0);
    PyObject* cwd = c.arg(1);
    PyObject* timeout = c.arg(2);
    Ref subprocess = frame::global(globals, n::subprocess);
    Ref result;
    // The credentials' files of a network command live as long as the command, however the
    // step ends (a time-out, a stop).
    frame::PrivateDir dir;
    frame::catch_exception(
        [&] {
            Ref argv = git_argv(args);
            // The stop's word goes before anything is read or started for this step.
            const std::string_view command = command_word(args);
            Step step(module, globals, command.empty() ? "git" : "git " + std::string(command),
                      command, OnStop::finish);
            Ref env = git_environment(module, globals, args, dir);
            Piped launch{argv.get(), cwd, timeout, env.get()};
            launch.text = true;
            launch.command = command;
            PipedResult r = run_piped(subprocess.get(), step, launch);
            Ref rc = frame::getattr(r.proc.get(), n::returncode);
            Ref out = frame::check(PySequence_GetItem(r.outputs.get(), 0));
            Ref err = frame::check(PySequence_GetItem(r.outputs.get(), 1));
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
    if (reaches_remote(args))
        Secrets::of(module).network_ended(PyTuple_GET_ITEM(result.get(), 0),
                                          PyTuple_GET_ITEM(result.get(), 2));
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
