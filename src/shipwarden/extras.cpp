// The dispatch of the cycle's opt-in parts; each part lives in a file of its own.
#include "extras.h"

#include "frame/call.h"
#include "frame/error.h"
#include "frame/fspath.h"
#include "frame/text.h"
#include "functions.h"
#include "gitrun.h"
#include "names.h"
#include "rollback.h"
#include "selfheal.h"
#include "verify.h"

namespace shipwarden {
using frame::Ref;

// Runs the opt-in parts of a watch cycle, where a part whose setting is off lets the cycle go on
// as usual. holdback_ links the steps: a head that verified() finds bad is recorded there, and
// held_back() consults it before a later update. Crash-loop state is written through with_state(),
// so that a failed write is logged and does not stop the watching.
Extras::Extras(const Settings& settings, PyObject* repo, PyObject* branch, PyObject* interval)
    : settings_(settings),
      repo_(frame::fs_encoded(repo)),
      branch_(frame::fs_encoded(branch)),
      interval_(0) {
    int overflow = 0;
    interval_ = PyLong_AsLongLongAndOverflow(interval, &overflow);
    // An int beyond long long sets overflow but no exception, so interval_ stays -1 and prompt()
    // is then false.
    if (interval_ == -1 && PyErr_Occurred())
        frame::raise_pending();
    if (!settings_.held_back.empty())
        holdback_.hold(settings_.held_back, false, true);
}

template <class Body>
void Extras::with_state(PyObject* g, Body&& body) {
    // After one failure the later state updates are skipped, so the message is not repeated every
    // cycle.
    if (state_failed_)
        return;
    frame::catch_exception(body, [&](frame::Error& e) {
        state_failed_ = true;
        log(g, frame::join("Could not update the crash-loop state: ",
                           frame::describe_exception(e.value()))
                   .get());
    });
}

// A negative first_wait_s asks for no early check. With an interval of 60, a first wait of 5 gives
// true and one of 60 gives false.
bool Extras::prompt() const {
    return settings_.rollback && settings_.first_wait_s >= 0 &&
           settings_.first_wait_s < static_cast<double>(interval_);
}

void Extras::started(PyObject* g, PyObject*) {
    if (prompt()) {
        frame::Text line;
        line << "The application ended early on this HEAD last time: first check in ";
        line.number(settings_.first_wait_s) << "s";
        log(g, line.finish().get());
    }
}

// asyncio.sleep(interval), through the module's `asyncio` as it is bound now; the first wait
// is the prompt one when main asked for it.
Ref Extras::wait(PyObject* g, PyObject* interval, WaitKind) {
    Ref delay = Ref::borrow(interval);
    // The count goes up on every call, before prompt() is tested, so the branch below sees the new
    // value. A second wait, of either kind, means the first cycle has ended.
    if (++waits_ == 1 && prompt())
        delay = frame::check(PyFloat_FromDouble(settings_.first_wait_s));
    else if (waits_ == 2 && settings_.rollback && settings_.first_wait_s >= 0)
        with_state(g, [&] { note_checked(g, repo_); });
    Ref asyncio = frame::global(g, n::asyncio);
    Ref sleep = frame::getattr(asyncio.get(), n::sleep);
    return frame::call(sleep.get(), delay.get());
}

void Extras::checking(PyObject* g) {
    if (settings_.rollback && !settled_)
        with_state(g, [&] { settled_ = mark_settled(g, repo_, settings_); });
}

void Extras::up_to_date(PyObject* g, PyObject* head) {
    if (settings_.verify || settings_.rollback)
        holdback_.up_to_date(g, repo_, head);
}

bool Extras::held_back(PyObject* g, PyObject*, PyObject* remote_head) {
    if (!settings_.verify && !settings_.rollback)
        return false;
    return holdback_.skip(g, repo_, remote_head);
}

bool Extras::verified(PyObject* g, PyObject* local_head, PyObject* remote_head, PyObject*) {
    if (!settings_.verify)
        return true;
    Ref repo = fs_str(repo_);
    switch (verify_commit(g, settings_, repo.get(), local_head, remote_head)) {
        case Verdict::passed:
            return true;
        case Verdict::failed:
            holdback_.hold(head_text(remote_head), true, false);
            return false;
        // Refused for this cycle only: nothing is held, so a later cycle can verify the same head
        // again.
        case Verdict::unchecked:
            return false;
    }
    return false;
}

void Extras::before_reset(PyObject* g) {
    if (settings_.self_heal)
        remove_stale_index_lock(g, repo_);
}

void Extras::updated(PyObject*, PyObject*, PyObject*, bool) {}
void Extras::failed(PyObject*, PyObject*) {}

}  // namespace shipwarden
