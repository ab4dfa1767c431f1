// The crash-loop rollback. The start-up command calls `_before_start()` before each start
// of the application and `_after_exit(status, stopped)` once it has ended; both keep the
// crash-loop state (run_state.h) and log through the module's `log`, so that the container's
// log shows what they did. A hook never stops the application from starting: whatever goes
// wrong inside one is logged and the start goes on.
#include "ops/safety/rollback.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/fspath.h"
#include "frame/function.h"
#include "frame/text.h"
#include "functions.h"
#include "git/commands.h"
#include "git/commit_id.h"
#include "git/secrets.h"
#include "names.h"
#include "ops/journal/start.h"
#include "ops/safety/run_state.h"
#include "settings.h"

namespace shipwarden {
namespace {
using frame::Ref;

// How long the after-exit hook waits, beyond the prompt wait, for the watcher's check.
constexpr double check_grace_s = 30;
constexpr double poll_s = 0.2;

// Seconds for a log line: tenths below ten seconds, whole seconds above.
Ref seconds(double s) {
    frame::Text t;
    t.number(s < 10 ? std::round(s * 10) / 10 : std::round(s)) << "s";
    return t.finish();
}

Ref head_str(const std::string& head) {
    return frame::check(
        PyUnicode_FromStringAndSize(head.data(), static_cast<Py_ssize_t>(head.size())));
}

// What a hook works on; nothing when it has nothing to do: no git working copy, or (for the
// start-up hooks, `start_up`) the watcher switched off or rollback off.
struct Hook {
    PyObject* module;
    Ref repo;
    std::string repo_bytes;
    Settings settings;
};

std::optional<Hook> hook(PyObject* module, PyObject* globals, bool start_up) {
    if (start_up && switched_on(globals, setting::disable))
        return {};
    Ref repo = text_value(globals, setting::repo);
    if (!PyUnicode_Check(repo.get()) || !is_git_dir(globals, repo.get()))
        return {};
    Hook h{module, repo, frame::fs_encoded(repo.get()), read_settings(globals)};
    if (start_up && !h.settings.rollback)
        return {};
    return h;
}

journal::Place place(PyObject* globals, const Hook& h) {
    return {h.module, globals, h.repo, h.repo_bytes, ""};
}

long long early_ends(const RunState& s, const std::string& head, const frame::Moment& now,
                     const Settings& set) {
    long long n = 0;
    for (const Run& run : s.runs)
        n += run.head == head && run.ended_early(set.rollback_settle_s) &&
             frame::seconds_between(run.started, now) <= set.rollback_window_s;
    return n;
}

void report_unreadable(PyObject* globals, const StateFile& file) {
    if (!file.unreadable().empty())
        say(globals, "The crash-loop state .git/shipwarden-rollback.json ", file.unreadable(),
            ", starting with no history");
}

// rc == 0 of run_git(args, repo), with the error text kept for a log line.
bool git_ok(PyObject* globals, const Hook& h, const Ref& args, Ref* err = nullptr) {
    Triple r = unpack3(run_git(globals, args.get(), h.repo.get()).get());
    const bool ok = frame::check_status(PyObject_RichCompareBool(
                        r.first.get(), frame::from_long(0).get(), Py_EQ)) == 1;
    if (err != nullptr)
        *err = Secrets::of(h.module).redact(globals,
                                            frame::call_method(r.third.get(), n::strip).get());
    return ok;
}

// No rollback goes past the head the image was built with: the last good head must be that
// head or a descendant of it.
bool at_or_after_image(PyObject* globals, const Hook& h, const RunState& s) {
    if (s.last_good == s.image_head)
        return true;
    return git_ok(globals, h,
                  git::is_ancestor(head_str(s.image_head).get(), head_str(s.last_good).get()));
}

// The crash-loop decision for a start on `head`: the head to start on.
std::string decide(PyObject* globals, const Hook& h, RunState& s, const std::string& head,
                   const frame::Moment& now) {
    const Settings& set = h.settings;
    const long long early = early_ends(s, head, now, set);
    if (early < set.rollback_starts)
        return head;
    frame::Text why;
    why << "Crash loop on " << short_id(head) << ": the application ended early ";
    why.decimal(early) << " times within " << seconds(set.rollback_window_s);
    log(globals, why.finish().get());

    const char* refusal = nullptr;
    if (head == s.last_good)
        refusal = "it is the last good head";
    else if (head == s.image_head)
        refusal = "it is the head the image was built with";
    else if (s.last_good.empty())
        refusal = "no good head is known";
    if (refusal != nullptr) {
        say(globals, "Not rolling back (", refusal, "): starting ", short_id(head), " again");
        return head;
    }
    if (!at_or_after_image(globals, h, s)) {
        say(globals, "Not rolling back (the last good head ", short_id(s.last_good),
            " is older than the image's head ", short_id(s.image_head), "): starting ",
            short_id(head), " again");
        return head;
    }
    say(globals, "Rolling back to the last good head ", short_id(s.last_good), "; ", short_id(head),
        " is held back until the branch moves on");
    Ref err;
    // As an update does (untracked files go, Dockerfile and logs stay), recorded in the update
    // journal like one, so that a kill in the middle is finished at the next start.
    if (!journal::apply_recorded(place(globals, h), head, s.last_good, "rollback", err)) {
        say(globals, "Rollback to ", short_id(s.last_good), " failed: ", err, "; starting ",
            short_id(head), " again");
        return head;
    }
    s.held_back = head;
    return s.last_good;
}

void before_start(PyObject* globals, const Hook& h) {
    Ref local = frame::call(frame::global(globals, n::get_local_head).get(), h.repo.get());
    std::string head = head_text(local.get());
    if (!is_commit_id(head)) {
        say(globals, "Crash-loop check skipped: the local HEAD is unknown");
        return;
    }
    const frame::Moment now = moment_now(globals);
    StateFile file(globals, h.repo_bytes);
    report_unreadable(globals, file);
    RunState& s = file.state();
    if (s.image_head.empty())
        s.image_head = head;
    head = decide(globals, h, s, head, now);
    s.runs.push_back(Run{.head = head, .started = now, .ended = {}});
    file.trim(now, std::max(h.settings.rollback_window_s, h.settings.rollback_settle_s));
    file.save();
    // The last start-up step: who starts the application on which commit.
    journal::application_starts(place(globals, h));
}

Ref settled_line(const Run& run, double ran) {
    return frame::join(short_id(run.head), " has run for ", seconds(ran),
                       ": it is now the last good head");
}

// Keeps the container up while the watcher of this run makes its prompt check, so that a
// fix pushed meanwhile reaches a container that keeps failing.
void wait_for_prompt_check(PyObject* globals, const Hook& h, const frame::Moment& started) {
    const double limit = prompt_wait_s + check_grace_s;
    say(globals, "Waiting up to ", seconds(limit), " for the watcher's prompt check");
    const frame::Moment begun = moment_now(globals);
    Ref time = frame::global(globals, n::time);
    Ref pause = frame::check(PyFloat_FromDouble(poll_s));
    while (frame::seconds_between(begun, moment_now(globals)) < limit) {
        frame::call_method(time.get(), n::sleep, pause.get());
        // A check made after this run started.
        if (frame::seconds_between(started, StateFile(globals, h.repo_bytes).state().checked) >= 0)
            return;
    }
    say(globals, "The watcher made no check in time");
}

void after_exit(PyObject* globals, const Hook& h, long long status, bool stopped) {
    const Settings& set = h.settings;
    const frame::Moment now = moment_now(globals);
    Ref line;  // logged once the state is saved
    bool linger = false;
    frame::Moment started;
    {
        StateFile file(globals, h.repo_bytes);
        report_unreadable(globals, file);
        RunState& s = file.state();
        if (s.runs.empty() || !s.runs.back().open())
            return;
        Run& run = s.runs.back();
        run.ended = now;
        run.status = status;
        run.stopped = stopped;
        started = run.started;
        const double ran = run.ran();
        if (ran >= set.rollback_settle_s) {
            if (run.head != s.last_good) {
                s.last_good = run.head;
                line = settled_line(run, ran);
            }
        } else if (!stopped) {
            frame::Text t;
            t << "The application ended after " << seconds(ran) << " with status ";
            t.decimal(status) << " on " << short_id(run.head) << " (";
            t.decimal(early_ends(s, run.head, now, set))
                << " early end(s) within " << seconds(set.rollback_window_s) << ")";
            line = t.finish();
            // This run's watcher started with a prompt first check: give it its time.
            linger = follows_early_end(s, s.runs.size() - 1, run.head, set.rollback_settle_s);
        }
        file.save();
    }
    if (line)
        log(globals, line.get());
    if (linger)
        wait_for_prompt_check(globals, h, started);
}

// Every hook logs what stopped it and returns: the application starts regardless.
template <class Body>
void guarded(PyObject* globals, const char* what, Body&& body) {
    frame::catch_exception(body, [&](frame::Error& e) {
        say(globals, what, " failed: ", frame::describe_exception(e.value()));
    });
}

Ref before_start_impl(frame::Call& c) {
    PyObject* globals = c.globals();
    guarded(globals, "Crash-loop check", [&] {
        if (std::optional<Hook> h = hook(frame::function_module(c.function()), globals, true))
            before_start(globals, *h);
    });
    return frame::none();
}

Ref after_exit_impl(frame::Call& c) {
    PyObject* globals = c.globals();
    const long long status = PyLong_AsLongLong(c.arg(0));
    if (status == -1 && PyErr_Occurred())
        frame::raise_pending();
    const bool stopped = frame::truthy(c.arg(1));
    guarded(globals, "Crash-loop record", [&] {
        if (std::optional<Hook> h = hook(frame::function_module(c.function()), globals, true))
            after_exit(globals, *h, status, stopped);
    });
    return frame::none();
}

Ref release_held_back_impl(frame::Call& c) {
    PyObject* globals = c.globals();
    guarded(globals, "Release", [&] {
        std::optional<Hook> h = hook(frame::function_module(c.function()), globals, false);
        if (!h) {
            say(globals, "No git working copy to release a commit in");
            return;
        }
        StateFile file(globals, h->repo_bytes);
        RunState& s = file.state();
        if (s.held_back.empty()) {
            say(globals, "No commit is held back");
            return;
        }
        const std::string held = std::exchange(s.held_back, {});
        file.save();
        say(globals, "Released ", short_id(held),
            ": the watcher applies it at its next check while the branch is still there");
    });
    return frame::none();
}

constexpr frame::Param after_exit_params[] = {
    {"status", "int", frame::Accept::Int},
    {"stopped", "bool"},
};

}  // namespace

RunStart read_run_state(PyObject* globals, const std::string& repo, const Settings& settings) {
    RunStart start;
    if (!settings.rollback)
        return start;
    frame::catch_exception(
        [&] {
            StateFile file(globals, repo);
            const RunState& s = file.state();
            start.held_back = s.held_back;
            // This loop's run is the last one, open or already ended: the application can
            // end before its watcher gets here, and its hook then waits for this watcher's
            // prompt check all the same.
            // A rollback leaves the held-back head's early end just before the run it started.
            const std::size_t n = s.runs.size();
            start.rolled_back = n >= 2 && !s.held_back.empty() &&
                                s.runs[n - 2].head == s.held_back &&
                                s.runs.back().head != s.held_back;
            start.prompt =
                !s.runs.empty() && follows_early_end(s, s.runs.size() - 1, s.runs.back().head,
                                                     settings.rollback_settle_s);
        },
        [&](frame::Error& e) {
            say(globals,
                "Could not read the crash-loop state: ", frame::describe_exception(e.value()));
        });
    return start;
}

bool mark_settled(PyObject* globals, const std::string& repo, const Settings& settings) {
    StateFile file(globals, repo);
    RunState& s = file.state();
    if (s.runs.empty() || !s.runs.back().open())
        return false;
    const Run& run = s.runs.back();
    if (run.head == s.last_good)
        return true;
    const double ran = frame::seconds_between(run.started, moment_now(globals));
    if (ran < settings.rollback_settle_s)
        return false;
    s.last_good = run.head;
    file.save();
    log(globals, settled_line(run, ran).get());
    return true;
}

void note_checked(PyObject* globals, const std::string& repo) {
    StateFile file(globals, repo);
    file.state().checked = moment_now(globals);
    file.save();
}

const frame::FunctionSpec before_start_spec = {
    .name = "_before_start",
    .qualname = "_before_start",
    .doc =
        "_before_start() -> None\n\n"
        "Start-up hook of the crash-loop rollback, called before each start of the\n"
        "application: records the start and rolls a crash loop back to the last good head.",
    .params = {},
    .return_annotation = "None",
    .impl = before_start_impl,
};

const frame::FunctionSpec after_exit_spec = {
    .name = "_after_exit",
    .qualname = "_after_exit",
    .doc =
        "_after_exit(status: int, stopped: bool) -> None\n\n"
        "Start-up hook of the crash-loop rollback, called once the application has ended\n"
        "with `status` (`stopped`: it was asked to stop): records how long it ran.",
    .params = after_exit_params,
    .return_annotation = "None",
    .impl = after_exit_impl,
};

const frame::FunctionSpec release_held_back_spec = {
    .name = "_release_held_back",
    .qualname = "_release_held_back",
    .doc =
        "_release_held_back() -> None\n\n"
        "Forget the commit held back after a rollback, so that the watcher applies it.",
    .params = {},
    .return_annotation = "None",
    .impl = release_held_back_impl,
};

}  // namespace shipwarden
