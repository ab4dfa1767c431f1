// watch_loop(): the polling loop of the deploy watcher, a native coroutine function. The body
// is a C++ coroutine driven by the frame's coroutine object; it suspends only at its two
// sleeps, and every callee is read from the module namespace at the moment of its call.
#include "contract/watch.h"

#include "calls.h"
#include "frame/call.h"
#include "frame/coro.h"
#include "frame/error.h"
#include "frame/function.h"
#include "frame/text.h"
#include "functions.h"
#include "git/commands.h"
#include "git/commit_id.h"
#include "git/secrets.h"
#include "names.h"
#include "ops/hooks.h"

// The loop's body takes its opt-in parts by value; they keep C++ values only (and borrow the
// module, which the coroutine holds through its function).
template <>
inline constexpr bool frame::holds_no_python_object<shipwarden::Hooks> = true;

namespace shipwarden {
namespace {
using frame::Ref;

constexpr Py_ssize_t shown_files = 10;

Ref callee(PyObject* g, PyObject* name) {
    return frame::global(g, name);
}

Py_ssize_t length(PyObject* items) {
    const Py_ssize_t n = PyObject_Size(items);
    if (n < 0)
        frame::raise_pending();
    return n;
}

// str(items[:limit]) (limit < 0: str(items)), as the log lines show a list of files.
Ref rendering(PyObject* items, Py_ssize_t limit = -1) {
    frame::Text t;
    if (PyList_CheckExact(items)) {
        t.list_repr(items, limit);
    } else if (limit < 0) {
        t << items;
    } else {
        t << frame::check(PySequence_GetSlice(items, 0, limit));
    }
    return t.finish();
}

// `a == b` / `a != b` as a condition.
bool compare(PyObject* a, PyObject* b, int op) {
    return frame::truthy(frame::check(PyObject_RichCompare(a, b, op)).get());
}

// The line of a reset that did not reach the remote head (`reached` false: unknown).
Ref not_reached(PyObject* reached, PyObject* remote_head) {
    if (!frame::truthy(reached))
        return frame::from_utf8("Could not determine local HEAD, will retry next cycle");
    return frame::join("Reset left HEAD at ", short_id(reached), ", not ", short_id(remote_head),
                       ": the fetch did not bring that commit, will retry next cycle");
}

// The awaitable of one wait: a feature's (one a check-now signal can cut short), else the
// plain asyncio.sleep(delay), through the module's `asyncio` as it is bound now.
Ref next_wait(PyObject* g, Hooks& hooks, PyObject* interval, WaitKind kind) {
    Ref delay = Ref::borrow(interval);
    if (Ref awaitable = hooks.wait(g, delay, kind))
        return awaitable;
    Ref asyncio = frame::global(g, n::asyncio);
    Ref sleep = frame::getattr(asyncio.get(), n::sleep);
    return frame::call(sleep.get(), delay.get());
}

frame::Coro watch(Ref module, Ref globals, Ref repo, Ref branch, Ref interval, Hooks hooks) {
    PyObject* const g = globals.get();
    Secrets& secrets = Secrets::of(module.get());

    hooks.starting(g);
    say(g, "Auto-deploy watcher started: repo=", repo, ", branch=", branch,
        ", interval=", frame::str_of(interval.get()), "s");
    // What lives across the waits is a parameter or a frame::Kept: the collector sees both.
    frame::Kept last_local_head("last_local_head",
                                frame::call(callee(g, n::get_local_head).get(), repo.get()));
    if (frame::truthy(last_local_head.get()))
        say(g, "Current HEAD: ", short_id(last_local_head.get()));
    hooks.started(g, last_local_head.get());
    if (Ref reason = hooks.due_restart(g)) {
        frame::call(callee(g, n::trigger_restart).get(), reason.get());
        co_return frame::none();
    }

    for (;;) {
        // Steps 1 to 12 of a cycle form one guarded block; `continue` starts the next cycle.
        frame::Kept e("e");
        try {
            {
                Ref waited = co_await next_wait(g, hooks, interval.get(), WaitKind::cycle);
                hooks.waited(g, waited.get(), WaitKind::cycle);
            }
            say(g, "Checking for updates...");
            hooks.checking(g);
            if (Ref reason = hooks.due_restart(g)) {
                frame::call(callee(g, n::trigger_restart).get(), reason.get());
                co_return frame::none();
            }

            Ref remote_head =
                frame::call(callee(g, n::get_remote_head).get(), repo.get(), branch.get());
            if (!frame::truthy(remote_head.get())) {
                Ref message =
                    frame::from_utf8("Could not determine remote HEAD, will retry next cycle");
                log(g, message.get());
                hooks.failed(g, FailedStep::remote_head, message.get());
                continue;
            }
            Ref local_head = frame::call(callee(g, n::get_local_head).get(), repo.get());
            if (!frame::truthy(local_head.get())) {
                Ref message =
                    frame::from_utf8("Could not determine local HEAD, will retry next cycle");
                log(g, message.get());
                hooks.failed(g, FailedStep::local_head, message.get());
                continue;
            }
            if (compare(remote_head.get(), local_head.get(), Py_EQ)) {
                say(g, "No new commits (HEAD=", short_id(local_head.get()), ")");
                hooks.up_to_date(g, local_head.get());
                continue;
            }
            if (hooks.held_back(g, local_head.get(), remote_head.get()))
                continue;
            say(g, "New commits detected: ", short_id(local_head.get()), " -> ",
                short_id(remote_head.get()));

            Ref changed_files = frame::call(callee(g, n::get_changed_files).get(), repo.get(),
                                            local_head.get(), remote_head.get());
            const Py_ssize_t changed = length(changed_files.get());
            frame::Text line;
            line << "Changed files (";
            line.decimal(changed) << "): " << rendering(changed_files.get(), shown_files);
            if (changed > shown_files)
                line << "...";
            log(g, line.finish().get());
            if (!hooks.verified(g, local_head.get(), remote_head.get(), changed_files.get()))
                continue;
            hooks.before_reset(g, local_head.get(), remote_head.get());

            Ref target = hooks.reset_target(g, remote_head.get());
            if (!target)
                target = git::tracking(branch.get());
            Ref reset = git::reset_hard(target.get());
            auto [rc, out, err] = unpack3(run_git(g, reset.get(), repo.get()).get());
            (void)out;
            if (compare(rc.get(), frame::from_long(0).get(), Py_NE)) {
                Ref stripped = frame::call_method(err.get(), n::strip);
                Ref message =
                    frame::join("git reset --hard failed: ", secrets.redact(g, stripped.get()),
                                ", will retry next cycle");
                log(g, message.get());
                hooks.failed(g, FailedStep::reset, message.get());
                continue;
            }
            // After a failed fetch the remote head comes from the listing, while the reset
            // goes to the remote-tracking branch the fetch did not move: the update that
            // head names has not arrived, so nothing is cleaned or restarted for it.
            Ref reached = frame::call(callee(g, n::get_local_head).get(), repo.get());
            if (!frame::truthy(reached.get()) || compare(reached.get(), remote_head.get(), Py_NE)) {
                Ref message = not_reached(reached.get(), remote_head.get());
                log(g, message.get());
                hooks.failed(g, FailedStep::incomplete_update, message.get());
                continue;
            }
            hooks.cleaning(g);
            Ref clean = git::clean_untracked();
            run_git(g, clean.get(), repo.get());

            auto [should_do_restart, restart_files, no_restart_files] =
                unpack3(frame::call(callee(g, n::should_restart).get(), changed_files.get()).get());
            const bool restart = frame::truthy(should_do_restart.get());
            hooks.updated(g, local_head.get(), remote_head.get(), restart);
            if (restart) {
                say(g, "Code changes require restart. Restart-triggering files: ",
                    rendering(restart_files.get(), shown_files));
                if (frame::truthy(no_restart_files.get()))
                    say(g, "Non-restart files (info only): ",
                        rendering(no_restart_files.get(), shown_files));
                frame::Text reason;
                reason.decimal(length(restart_files.get())) << " code file(s) changed";
                frame::call(callee(g, n::trigger_restart).get(), reason.finish().get());
                co_return frame::none();
            }
            say(g, "Only non-code files changed (", rendering(no_restart_files.get()),
                "), no restart needed");
            continue;
        } catch (frame::Error& error) {
            e = error.take();  // handled below: co_await may not appear in a handler
        }

        {
            // Cancellation is matched first, against asyncio's class as the module sees it now.
            Ref asyncio = frame::global(g, n::asyncio);
            Ref cancelled = frame::getattr(asyncio.get(), n::CancelledError);
            if (frame::exception_matches(e.get(), cancelled.get())) {
                say(g, "Watcher cancelled, exiting");
                hooks.stopped(g);
                co_return frame::none();
            }
            if (!frame::exception_matches(e.get(), PyExc_Exception)) {
                hooks.stopped(g);
                throw frame::Error(e.take());
            }
            Ref message = frame::join("Watcher error: ", frame::str_of(e.get()));
            log(g, message.get());
            hooks.failed(g, FailedStep::error, message.get());
        }
        try {
            // `e` is kept meanwhile; the wait's result is not.
            Ref waited = co_await next_wait(g, hooks, interval.get(), WaitKind::backoff);
            hooks.waited(g, waited.get(), WaitKind::backoff);
        } catch (frame::Error& error) {
            // What ends a back-off passes out unchanged, without a line (a cancellation too).
            if (!error.matches(PyExc_Exception))
                hooks.stopped(g);
            throw;
        }
    }
}

Ref watch_loop_impl(frame::Call& c) {
    PyObject* module = frame::function_module(c.function());
    Hooks hooks(module, c.arg(0), c.arg(1), c.arg(2));
    frame::Coro body = watch(Ref::borrow(module), Ref::borrow(c.globals()), Ref::borrow(c.arg(0)),
                             Ref::borrow(c.arg(1)), Ref::borrow(c.arg(2)), std::move(hooks));
    return frame::make_coroutine(c, std::move(body));
}

constexpr frame::Param watch_loop_params[] = {
    {"repo", "str", frame::Accept::Str},
    {"branch", "str", frame::Accept::Str},
    {"interval", "int", frame::Accept::Int},
};
constexpr std::uint8_t interval_first[] = {2, 0, 1};

}  // namespace

void mark_coroutine_functions(PyObject* module) {
    Ref marker = frame::import_from("asyncio.coroutines", n::is_coroutine);
    Ref fn = frame::getattr(module, n::watch_loop);
    frame::setattr(fn.get(), n::is_coroutine, marker.get());
}

const frame::FunctionSpec watch_loop_spec = {
    .name = "watch_loop",
    .qualname = "watch_loop",
    .doc =
        "watch_loop(repo: str, branch: str, interval: int) -> None\n\n"
        "Coroutine: every interval seconds, compare the remote branch's head with the\n"
        "working copy's; on new commits, hard-reset and clean the working copy and restart\n"
        "the container when the changed files need it.",
    .params = watch_loop_params,
    .return_annotation = "None",
    .impl = watch_loop_impl,
    .check_order = interval_first,
    .coroutine = true,
};

}  // namespace shipwarden
