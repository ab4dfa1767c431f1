// The hook object: each point calls its features in the order ops/hooks.h states; each feature
// lives in a file of its own.
#include "ops/hooks.h"

#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/fspath.h"
#include "frame/state_object.h"
#include "frame/text.h"
#include "functions.h"
#include "git/commit_id.h"
#include "git/secrets.h"
#include "names.h"
#include "ops/credentials.h"
#include "ops/http/http.h"
#include "ops/jitter.h"
#include "ops/journal/loop_journal.h"
#include "ops/safety/holdback.h"
#include "ops/safety/loop_rollback.h"
#include "ops/safety/verify.h"
#include "ops/self_heal.h"
#include "ops/status/check_now.h"
#include "ops/status/tracker.h"
#include "settings.h"

namespace shipwarden {
using frame::Ref;

// ---- the module-level part ----------------------------------------------------------------

struct ModuleHooks::Parts {
    Settings settings;
};

ModuleHooks::ModuleHooks() : parts_(std::make_unique<Parts>()) {}
ModuleHooks::~ModuleHooks() = default;

namespace {

constexpr const char* state_name = "shipwarden._hooks";

}  // namespace

ModuleHooks& ModuleHooks::of(PyObject* module) {
    return frame::state_object<ModuleHooks>(module, hooks_slot, state_name);
}

void init_module_hooks(PyObject* module) {
    frame::make_state_object<ModuleHooks>(module, hooks_slot, state_name);
}

const Settings& ModuleHooks::settings() const {
    return parts_->settings;
}

void ModuleHooks::configure(PyObject* globals) {
    parts_->settings = read_settings(globals);
}

bool ModuleHooks::token_step(PyObject* module, PyObject* globals, PyObject* repo, PyObject* token) {
    // What an earlier main() switched on goes first. A token file, when configured, takes the
    // environment token's place: origin_credential stays None, so that no token is held for
    // the life of the process, and run_git reads the file for each network command instead.
    Secrets& secrets = Secrets::of(module);
    secrets.use_token_file(globals, nullptr);
    secrets.use_deploy_key(globals, {}, {});
    secrets.set_code_host({}, {});
    if (!credential_settings_set(parts_->settings))
        return false;
    decide_credentials(module, globals, repo, token, parts_->settings);
    return true;
}

bool ModuleHooks::fetch_failed(PyObject* module, PyObject* globals, PyObject* repo,
                               PyObject* branch, PyObject* err) {
    return parts_->settings.self_heal && refresh_moved_tags(module, globals, repo, branch, err);
}

// ---- one loop's part ----------------------------------------------------------------------

struct Hooks::Parts {
    Parts(PyObject* module_, const Settings& s, std::string repo_, std::string branch_,
          long long interval_)
        : module(module_),
          settings(s),
          repo(std::move(repo_)),
          branch(std::move(branch_)),
          interval(interval_),
          jitter(s.jitter),
          rollback(s, interval_),
          journal(s),
          credentials(s) {
        if (status_file() || !settings.http.empty())
            tracker.emplace(repo, branch, interval, settings.jitter, settings.status_file);
        if (!settings.http.empty())
            http = std::make_unique<http::Http>(settings, branch, tracker->published());
    }
    ~Parts() {
        check_now.abandon();  // before the doorbell the reader listens to is closed
    }

    bool holds_back() const { return settings.verify || settings.rollback; }
    // The status file, which also enables check-now.
    bool status_file() const { return !settings.status_file.empty(); }
    // Waits that a signal or the webhook's doorbell can cut short.
    bool interruptible() const { return status_file() || http; }

    PyObject* module;  // borrowed: the loop's coroutine holds its function, which holds it
    Settings settings;
    std::string repo;    // file-system bytes
    std::string branch;  // file-system bytes
    long long interval;
    Jitter jitter;
    // The cycle's one state, for the status file and the HTTP listener (either switches it on).
    std::optional<Tracker> tracker;
    CheckNow check_now;
    bool check_requested = false;  // a check-now cut a back-off short: no wait before the check
    // The hold-back of commits that failed their check or crash-looped.
    Holdback holdback;
    LoopRollback rollback;
    journal::LoopJournal journal;
    CredentialWatch credentials;
    // The HTTP listener and its counters (QUOLVAT_AUTO_DEPLOY_HTTP); it shows the tracker's
    // document, so it goes first.
    std::unique_ptr<http::Http> http;
    int waits = 0;  // waits begun so far
};

namespace {

long long interval_value(PyObject* interval) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(interval, &overflow);
    if (v == -1 && PyErr_Occurred())
        frame::raise_pending();
    if (overflow != 0)
        return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return v;
}

double seconds_of(PyObject* delay) {
    const double v = PyFloat_AsDouble(delay);
    if (v == -1 && PyErr_Occurred())
        frame::raise_pending();
    return v;
}

}  // namespace

Hooks::Hooks(PyObject* module, PyObject* repo, PyObject* branch, PyObject* interval)
    : parts_(std::make_unique<Parts>(module, ModuleHooks::of(module).settings(),
                                     frame::fs_encoded(repo), frame::fs_encoded(branch),
                                     interval_value(interval))) {}

Hooks::~Hooks() = default;
Hooks::Hooks(Hooks&&) noexcept = default;

void Hooks::starting(PyObject* g) {
    Parts& p = *parts_;
    p.rollback.starting(g, p.repo, p.settings, p.holdback);
    p.journal.starting(g, p.repo);
    if (p.tracker) {
        p.tracker->set_application_head(p.journal.application_head());
        if (p.status_file()) {
            // The handler goes in before the document names this process.
            p.check_now.arm(g);
            p.tracker->set_check_now(p.check_now.available());
        }
        p.tracker->starting(g);
    }
    if (p.http)
        p.http->starting(p.rollback.rolled_back());
}

void Hooks::started(PyObject* g, PyObject* local_head) {
    Parts& p = *parts_;
    if (p.tracker)
        p.tracker->started(g, local_head);
    p.rollback.started(g);
    if (p.http) {
        p.http->start(g);
        p.check_now.listen_to(p.http->wake_fd());
    }
}

Ref Hooks::wait(PyObject* g, Ref& delay, WaitKind kind) {
    Parts& p = *parts_;
    // 1. rollback: the prompt first wait.
    const std::optional<double> prompt = p.rollback.wait(g, p.repo, ++p.waits);
    bool decided = prompt.has_value();
    if (prompt)
        delay = frame::check(PyFloat_FromDouble(*prompt));
    // 2. check-now: a check requested during the back-off comes at once.
    if (p.check_requested && kind == WaitKind::cycle) {
        p.check_requested = false;
        delay = frame::from_long(0);
        decided = true;
    }
    // 3. credentials: a refused one is tried less often.
    if (!decided && kind == WaitKind::cycle)
        if (const std::optional<double> longer =
                p.credentials.backoff(g, Secrets::of(p.module), seconds_of(delay.get()))) {
            delay = frame::check(PyFloat_FromDouble(*longer));
            decided = true;
        }
    // 4. jitter.
    if (!decided && p.jitter.on())
        delay = frame::check(PyFloat_FromDouble(p.jitter.draw(seconds_of(delay.get()))));
    if (!p.interruptible())
        return {};
    // 5. status, 6. check-now's wait.
    if (p.tracker)
        p.tracker->waiting(g, seconds_of(delay.get()), kind == WaitKind::backoff);
    Ref awaitable = p.check_now.wait(g, delay.get());
    if (p.tracker && p.status_file())
        p.tracker->set_check_now(p.check_now.available());
    return awaitable;
}

void Hooks::waited(PyObject* g, PyObject* result, WaitKind kind) {
    Parts& p = *parts_;
    // The doorbell is emptied after every wait: events that came while it ran are answered
    // by the check that follows, however the wait ended.
    p.check_now.end_wait(g);
    const bool rung = p.http && p.http->take_ring();
    if (!p.interruptible() || !p.check_now.cut_short(result))
        return;
    log(g, frame::from_utf8(rung ? "Push received by webhook, checking now"
                                 : "Check requested, checking now")
               .get());
    // A back-off is followed by the cycle's own wait, which the request skips too.
    if (kind == WaitKind::backoff)
        p.check_requested = true;
}

void Hooks::checking(PyObject* g) {
    Parts& p = *parts_;
    Secrets::of(p.module).forget_network();
    if (p.tracker)
        p.tracker->checking(g);
    p.rollback.checking(g, p.repo, p.settings);
    if (p.http)
        p.http->checking();
}

void Hooks::up_to_date(PyObject* g, PyObject* head) {
    Parts& p = *parts_;
    p.credentials.answered(g);
    if (p.tracker)
        p.tracker->up_to_date(g, head);
    if (p.holds_back())
        p.holdback.up_to_date(g, p.repo, head);
}

bool Hooks::held_back(PyObject* g, PyObject* local_head, PyObject* remote_head) {
    Parts& p = *parts_;
    p.credentials.answered(g);
    const bool held = p.holds_back() && p.holdback.skip(g, p.repo, remote_head);
    if (p.tracker) {
        p.tracker->new_commits(g, local_head, remote_head);
        if (held)
            p.tracker->held_back(g);
    }
    if (p.http && held)
        p.http->held_back();
    return held;
}

bool Hooks::verified(PyObject* g, PyObject* local_head, PyObject* remote_head, PyObject*) {
    Parts& p = *parts_;
    if (!p.settings.verify)
        return true;
    Ref repo = fs_str(p.repo);
    switch (verify_commit(p.module, g, p.settings, repo.get(), local_head, remote_head)) {
        case Verdict::passed:
            return true;
        case Verdict::failed:
            p.holdback.hold(head_text(remote_head), true, false);
            if (p.tracker)
                p.tracker->held_back(g);
            if (p.http) {
                p.http->refused();
                p.http->held_back();
            }
            return false;
        case Verdict::unchecked:
            return false;
    }
    return false;
}

Ref Hooks::due_restart(PyObject* g) {
    Parts& p = *parts_;
    Ref reason = p.journal.due_restart(p.module, g, p.repo);
    if (!reason)
        return reason;
    if (p.tracker)
        p.tracker->restarting(g);
    if (p.http)
        p.http->restarting();
    return reason;
}

void Hooks::before_reset(PyObject* g, PyObject* local_head, PyObject* remote_head) {
    Parts& p = *parts_;
    if (p.tracker)
        p.tracker->updating(g);
    if (p.settings.self_heal)
        remove_stale_index_lock(g, p.repo);
    p.journal.resetting(g, p.repo, local_head, remote_head);
}

void Hooks::cleaning(PyObject* g) {
    Parts& p = *parts_;
    p.journal.cleaning(g, p.repo);
}

Ref Hooks::reset_target(PyObject*, PyObject* remote_head) {
    // origin/<branch> is where the last successful fetch left it, which need not be the
    // commit this cycle checked (a fetch that could not move the ref, a stale ref lock): with
    // a check or a hold-back on, the reset applies the very id that was compared and checked.
    if (parts_->holds_back())
        return Ref::borrow(remote_head);
    return {};
}

void Hooks::updated(PyObject* g, PyObject* from_head, PyObject* to_head, bool restart) {
    Parts& p = *parts_;
    p.journal.applied(g, p.repo, restart);
    if (p.tracker) {
        p.tracker->set_application_head(p.journal.application_head());
        p.tracker->updated(g, from_head, to_head, restart);
    }
    if (p.http)
        p.http->updated(restart);
}

void Hooks::failed(PyObject* g, FailedStep step, PyObject* message) {
    Parts& p = *parts_;
    Secrets& secrets = Secrets::of(p.module);
    // Only the remote head comes from the network; the other steps' failures are the working
    // copy's or the cycle's own.
    FailureReason reason = FailureReason::other;
    if (step == FailedStep::remote_head) {
        p.credentials.remote_failed(g, secrets);
        if (secrets.last_network().ran && secrets.last_network().failed)
            reason = secrets.last_network().reason;
    }
    if (p.tracker)
        p.tracker->failed(g, secrets.redact(g, message).get(), reason);
    if (p.http)
        p.http->failed(static_cast<http::Step>(step), reason);
}

void Hooks::stopped(PyObject* g) {
    Parts& p = *parts_;
    if (p.tracker)
        p.tracker->stopped(g);
}

}  // namespace shipwarden
