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
#include "settings.h"

namespace shipwarden {
namespace {
using frame::Ref;

bool equals(PyObject* a, PyObject* b) {
    return frame::truthy(frame::check(PyObject_RichCompare(a, b, Py_EQ)).get());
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
// an opt-in part takes the step over (a token file, a code host of its own, a deploy key).
void decide_credential(PyObject* module, PyObject* globals, PyObject* repo) {
    frame::dict_set(globals, n::origin_credential, Py_None);
    Ref token = text_value(globals, setting::git_token);
    if (ModuleHooks::of(module).token_step(module, globals, repo, token.get()))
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
    if (switched_on(globals, setting::disable)) {
        say(globals, setting::disable.name, "=1, watcher disabled");
        return frame::none();
    }
    Ref repo = text_value(globals, setting::repo);
    Ref branch = text_value(globals, setting::branch);
    Ref interval = integer_value(globals, setting::interval);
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
        "Run the deploy watcher with its settings from the environment (the\n"
        "QUOLVAT_AUTO_DEPLOY_* variables) until the watch loop ends; returns at once when\n"
        "disabled or not in a git working copy.",
    .params = {},
    .return_annotation = "None",
    .impl = main_impl,
    .no_args_messages = true,
};

}  // namespace shipwarden
