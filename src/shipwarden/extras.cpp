// The dispatch of the cycle's opt-in parts; each part lives in a file of its own.
#include "extras.h"

#include <climits>

#include "frame/call.h"
#include "frame/error.h"
#include "gitrun.h"
#include "names.h"
#include "selfheal.h"

namespace shipwarden {
namespace {
using frame::Ref;

std::string fs_bytes(PyObject* str) {
    Ref bytes = frame::check(PyUnicode_EncodeFSDefault(str));
    return {PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))};
}

}  // namespace

Extras::Extras(const Settings& settings, PyObject* repo, PyObject* branch, PyObject* interval)
    : settings_(settings),
      repo_(fs_bytes(repo)),
      branch_(fs_bytes(branch)),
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
}

void Extras::starting(PyObject* g) {
    if (status_) {
        // The handler goes in before the document names this process.
        check_now_.arm(g);
        status_->set_check_now(check_now_.available());
        status_->starting(g);
    }
}

void Extras::started(PyObject* g, PyObject* local_head) {
    if (status_)
        status_->started(g, local_head);
}

// asyncio.sleep(interval), unless jitter draws another length or check-now makes it a wait
// that a signal can cut short.
Ref Extras::wait(PyObject* g, PyObject* interval, WaitKind kind) {
    if (!jitter_.on() && !status_)
        return plain_sleep(g, interval);
    Ref delay = Ref::borrow(interval);
    if (check_requested_ && kind == WaitKind::cycle) {
        check_requested_ = false;
        delay = frame::from_long(0);
    } else if (jitter_.on()) {
        const double nominal = PyLong_AsDouble(interval);
        if (nominal == -1 && PyErr_Occurred())
            frame::raise_pending();
        delay = frame::check(PyFloat_FromDouble(jitter_.draw(nominal)));
    }
    if (!status_)
        return plain_sleep(g, delay.get());
    const double seconds = PyFloat_AsDouble(delay.get());
    if (seconds == -1 && PyErr_Occurred())
        frame::raise_pending();
    status_->waiting(g, seconds, kind == WaitKind::backoff);
    Ref awaitable = check_now_.wait(g, delay.get());
    status_->set_check_now(check_now_.available());
    return awaitable;
}

void Extras::waited(PyObject* g, PyObject* result, WaitKind kind) {
    if (!status_ || !check_now_.cut_short(result))
        return;
    log(g, frame::from_utf8("Check requested, checking now").get());
    // A back-off is followed by the cycle's own wait, which the request skips too.
    if (kind == WaitKind::backoff)
        check_requested_ = true;
}

void Extras::checking(PyObject* g) {
    if (status_)
        status_->checking(g);
}

void Extras::up_to_date(PyObject* g, PyObject* head) {
    if (status_)
        status_->up_to_date(g, head);
}

bool Extras::held_back(PyObject* g, PyObject* local_head, PyObject* remote_head) {
    const bool held = false;  // what the parts that hold commits back decide; none does yet
    if (status_) {
        status_->new_commits(g, local_head, remote_head);
        if (held)
            status_->held_back(g);
    }
    return held;
}

bool Extras::verified(PyObject* g, PyObject*, PyObject*, PyObject*) {
    const bool ok = true;  // what the checks before applying decide; none runs yet
    if (status_ && !ok)
        status_->held_back(g);
    return ok;
}

void Extras::before_reset(PyObject* g) {
    if (status_)
        status_->updating(g);
    if (settings_.self_heal)
        remove_stale_index_lock(g, repo_);
}

void Extras::updated(PyObject* g, PyObject* from_head, PyObject* to_head, bool restart) {
    if (status_)
        status_->updated(g, from_head, to_head, restart);
}

void Extras::failed(PyObject* g, PyObject* message) {
    if (status_)
        status_->failed(g, message);
}

}  // namespace shipwarden
