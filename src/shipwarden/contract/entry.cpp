// main(): the watcher's entry point. Reads its settings from the environment, refuses to
// start when switched off or outside a git working copy, decides on the origin credential
// and runs the watch loop on a fresh event loop.
#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/fspath.h"
#include "frame/function.h"
#include "frame/text.h"
#include "functions.h"
#include "git/commands.h"
#include "git/origin_url.h"
#include "names.h"
#include "ops/hooks.h"

namespace shipwarden {
namespace {
using frame::Ref;

bool equals(PyObject* a, PyObject* b) {
    return frame::truthy(frame::check(PyObject_RichCompare(a, b, Py_EQ)).get());
}

// int(text) by the interpreter's rules; a ValueError logs and gives DEFAULT_INTERVAL.
Ref parse_interval(PyObject* globals, PyObject* text) {
    Ref interval;
    frame::catch_exception([&] { interval = frame::check(PyNumber_Long(text)); },
                           [&](frame::Error& e) {
                               if (!e.matches(PyExc_ValueError))
                                   throw;
                               interval = frame::global(globals, n::DEFAULT_INTERVAL);
                               frame::Text message;
                               message << "Invalid QUOLVAT_AUTO_DEPLOY_INTERVAL=";
                               message.repr(text);
                               message << ", using default " << interval;
                               log(globals, message.finish().get());
                           });
    return interval;
}

// Whether a token applies to the origin remote: an https address on the code-hosting host
// itself, by one read of its URL. The working copy's configuration is only read.
bool origin_takes_token(PyObject* globals, PyObject* repo) {
    Ref args = git::origin_url();
    Ref result = run_git(globals, args.get(), repo);
    Triple r = unpack3(result.get());
    Ref zero = frame::from_long(0);
    if (!equals(r.first.get(), zero.get()))
        return false;
    Ref url = frame::call_method(r.second.get(), n::strip);
    Ref host = frame::global(globals, n::code_host);
    return is_code_host_https(url.get(), host.get());
}

// The token step: the token from the environment becomes origin_credential, silently, unless
// an opt-in part takes the step over (a token file).
void decide_credential(PyObject* module, PyObject* globals, PyObject* repo) {
    frame::dict_set(globals, n::origin_credential, Py_None);
    Ref token = environ_get(globals, n::token_var);
    if (ModuleHooks::of(module).token_step(module, globals, repo, token.get(), origin_takes_token))
        return;
    if (frame::truthy(token.get()) && origin_takes_token(globals, repo))
        frame::dict_set(globals, n::origin_credential, token.get());
}

// asyncio.run(watch_loop(repo, branch, interval)), names looked up in Python's order so that
// a failed lookup of asyncio.run leaves no coroutine unawaited.
void run_loop(PyObject* globals, PyObject* repo, PyObject* branch, PyObject* interval) {
    try {
        Ref asyncio = frame::global(globals, n::asyncio);
        Ref run = frame::getattr(asyncio.get(), n::run);
        Ref watch_loop = frame::global(globals, n::watch_loop);
        Ref coro = frame::call(watch_loop.get(), repo, branch, interval);
        frame::call(run.get(), coro.get());
    } catch (frame::Error& e) {
        // Only an interrupt is answered here; everything else reaches main's caller.
        if (!e.matches(PyExc_KeyboardInterrupt))
            throw;
        log(globals, frame::from_utf8("Watcher interrupted, exiting").get());
    }
}

Ref main_impl(frame::Call& c) {
    PyObject* globals = c.globals();
    Ref disable = environ_get(globals, n::disable_var);
    if (equals(disable.get(), n::one)) {
        log(globals, frame::from_utf8("QUOLVAT_AUTO_DEPLOY_DISABLE=1, watcher disabled").get());
        return frame::none();
    }
    Ref repo = environ_get(globals, n::repo_var, frame::global(globals, n::DEFAULT_REPO).get());
    Ref branch =
        environ_get(globals, n::branch_var, frame::global(globals, n::DEFAULT_BRANCH).get());
    Ref default_interval = frame::global(globals, n::DEFAULT_INTERVAL);
    Ref interval_str =
        environ_get(globals, n::interval_var, frame::str_of(default_interval.get()).get());
    Ref interval = parse_interval(globals, interval_str.get());
    if (!is_git_dir(globals, repo.get())) {
        log(globals, frame::join("Not a git repo: ", repo, ", watcher disabled").get());
        return frame::none();
    }
    // The opt-in settings come before the token step, which one of them takes part in.
    PyObject* module = frame::function_module(c.function());
    ModuleHooks::of(module).configure(globals);
    decide_credential(module, globals, repo.get());
    run_loop(globals, repo.get(), branch.get(), interval.get());
    return frame::none();
}

}  // namespace

bool is_git_dir(PyObject* globals, PyObject* repo) {
    Ref os = frame::global(globals, n::os);
    Ref path = frame::getattr(os.get(), n::path);
    Ref dot_git = frame::call_method(path.get(), n::join, repo, n::dot_git.get());
    return frame::truthy(frame::call_method(path.get(), n::isdir, dot_git.get()).get());
}

const frame::FunctionSpec main_spec = {
    .name = "main",
    .qualname = "main",
    .doc =
        "main() -> None\n\n"
        "Run the deploy watcher with its settings from the environment\n"
        "(QUOLVAT_AUTO_DEPLOY_DISABLE, _REPO, _BRANCH, _INTERVAL, _GIT_TOKEN) until the\n"
        "watch loop ends; returns at once when disabled or not in a git working copy.",
    .params = {},
    .return_annotation = "None",
    .impl = main_impl,
    .no_args_messages = true,
};

}  // namespace shipwarden
