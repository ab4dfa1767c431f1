// The dispatch of the cycle's opt-in parts; each part lives in a file of its own.
#include "ops/hooks.h"

#include <climits>

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/fspath.h"
#include "frame/text.h"
#include "functions.h"
#include "names.h"
#include "ops/http/http.h"
#include "ops/safety/rollback.h"
#include "ops/safety/verify.h"
#include "ops/self_heal.h"

namespace shipwarden {
using frame::Ref;

Hooks::Hooks(const Settings& settings, PyObject* repo, PyObject* branch, PyObject* interval)
    : settings_(settings),
      repo_(frame::fs_encoded(repo)),
      branch_(frame::fs_encoded(branch)),
      interval_(0),
      jitter_(settings.jitter) {
    int overflow = 0;
    interval_ = PyLong_AsLongLongAndOverflow(interval, &overflow);
    if (interval_ == -1 && PyErr_Occurred())
        frame::raise_pending();
    if (overflow != 0)
        interval_ = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (!settings_.status_file.empty())
        status_.emplace(settings_.status_file, repo_, branch_, interval_, settings_.jitter);
    if (!settings_.held_back.empty())
        holdback_.hold(settings_.held_back, false, true);
    if (!settings_.http.empty())
        http_ = std::make_unique<http::Http>(settings_, branch_, interval_);
}

Hooks::Hooks(Hooks&&) noexcept = default;
Hooks::~Hooks() {
    check_now_.abandon();  // before the doorbell the reader listens to is closed
}

template <class Body>
void Hooks::with_state(PyObject* g, Body&& body) {
    if (state_failed_)
        return;
    frame::catch_exception(body, [&](frame::Error& e) {
        state_failed_ = true;
        log(g, frame::join("Could not update the crash-loop state: ",
                           frame::describe_exception(e.value()))
                   .get());
    });
}

bool Hooks::prompt() const {
    return settings_.rollback && settings_.first_wait_s >= 0 &&
           settings_.first_wait_s < static_cast<double>(interval_);
}

void Hooks::starting(PyObject* g) {
    if (status_) {
        // The handler goes in before the document names this process.
        check_now_.arm(g);
        status_->set_check_now(check_now_.available());
        status_->starting(g);
    }
    if (http_)
        http_->starting();
}

void Hooks::started(PyObject* g, PyObject* local_head) {
    if (status_)
        status_->started(g, local_head);
    if (prompt()) {
        frame::Text line;
        line << "The application ended early on this HEAD last time: first check in ";
        line.number(settings_.first_wait_s) << "s";
        log(g, line.finish().get());
    }
    if (http_) {
        http_->start(g);
        http_->started(local_head);
        check_now_.listen_to(http_->wake_fd());
    }
}

// asyncio.sleep(interval), unless the first wait is the prompt one main asked for, jitter
// draws another length, or check-now makes it a wait that a signal can cut short.
Ref Hooks::wait(PyObject* g, PyObject* interval, WaitKind kind) {
    Ref delay = Ref::borrow(interval);
    const bool prompt_wait = ++waits_ == 1 && prompt();
    if (prompt_wait)
        delay = frame::check(PyFloat_FromDouble(settings_.first_wait_s));
    else if (waits_ == 2 && settings_.rollback && settings_.first_wait_s >= 0)
        with_state(g, [&] { note_checked(g, repo_); });
    const bool interruptible = status_ || http_;
    if (!jitter_.on() && !interruptible)
        return plain_sleep(g, delay.get());
    if (check_requested_ && kind == WaitKind::cycle) {
        check_requested_ = false;
        delay = frame::from_long(0);
    } else if (jitter_.on() && !prompt_wait) {
        const double nominal = PyFloat_AsDouble(delay.get());
        if (nominal == -1 && PyErr_Occurred())
            frame::raise_pending();
        delay = frame::check(PyFloat_FromDouble(jitter_.draw(nominal)));
    }
    if (!interruptible)
        return plain_sleep(g, delay.get());
    if (status_) {
        const double seconds = PyFloat_AsDouble(delay.get());
        if (seconds == -1 && PyErr_Occurred())
            frame::raise_pending();
        status_->waiting(g, seconds, kind == WaitKind::backoff);
    }
    if (http_)
        http_->waiting();
    Ref awaitable = check_now_.wait(g, delay.get());
    if (status_)
        status_->set_check_now(check_now_.available());
    return awaitable;
}

void Hooks::waited(PyObject* g, PyObject* result, WaitKind kind) {
    // The doorbell is emptied after every wait: events that came while it ran are answered
    // by the check that follows, however the wait ended.
    check_now_.end_wait(g);
    const bool rung = http_ && http_->take_ring();
    if (!(status_ || http_) || !check_now_.cut_short(result))
        return;
    log(g, frame::from_utf8(rung ? "Push received by webhook, checking now"
                                 : "Check requested, checking now")
               .get());
    // A back-off is followed by the cycle's own wait, which the request skips too.
    if (kind == WaitKind::backoff)
        check_requested_ = true;
}

void Hooks::checking(PyObject* g) {
    if (status_)
        status_->checking(g);
    if (settings_.rollback && !settled_)
        with_state(g, [&] { settled_ = mark_settled(g, repo_, settings_); });
    if (http_)
        http_->checking();
}

void Hooks::up_to_date(PyObject* g, PyObject* head) {
    if (status_)
        status_->up_to_date(g, head);
    if (settings_.verify || settings_.rollback)
        holdback_.up_to_date(g, repo_, head);
    if (http_)
        http_->up_to_date(head);
}

bool Hooks::held_back(PyObject* g, PyObject* local_head, PyObject* remote_head) {
    const bool held =
        (settings_.verify || settings_.rollback) && holdback_.skip(g, repo_, remote_head);
    if (status_) {
        status_->new_commits(g, local_head, remote_head);
        if (held)
            status_->held_back(g);
    }
    if (http_) {
        http_->new_commits(local_head, remote_head);
        if (held)
            http_->held_back();
    }
    return held;
}

bool Hooks::verified(PyObject* g, PyObject* local_head, PyObject* remote_head, PyObject*) {
    if (!settings_.verify)
        return true;
    Ref repo = fs_str(repo_);
    bool ok = false;
    switch (verify_commit(g, settings_, repo.get(), local_head, remote_head)) {
        case Verdict::passed:
            ok = true;
            break;
        case Verdict::failed:
            holdback_.hold(head_text(remote_head), true, false);
            if (status_)
                status_->held_back(g);
            if (http_) {
                http_->refused();
                http_->held_back();
            }
            break;
        case Verdict::unchecked:
            break;
    }
    return ok;
}

void Hooks::before_reset(PyObject* g) {
    if (status_)
        status_->updating(g);
    if (settings_.self_heal)
        remove_stale_index_lock(g, repo_);
    if (http_)
        http_->updating();
}

void Hooks::updated(PyObject* g, PyObject* from_head, PyObject* to_head, bool restart) {
    if (status_)
        status_->updated(g, from_head, to_head, restart);
    if (http_)
        http_->updated(to_head, restart);
}

void Hooks::failed(PyObject* g, FailedStep step, PyObject* message) {
    if (status_)
        status_->failed(g, message);
    if (http_)
        http_->failed(static_cast<http::Step>(step));
}

void Hooks::stopped(PyObject* g) {
    if (status_)
        status_->stopped(g);
    if (http_)
        http_->stopped();
}

}  // namespace shipwarden
