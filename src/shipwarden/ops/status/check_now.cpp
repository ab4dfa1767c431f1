// The interruptible wait behind check-now.
#include "ops/status/check_now.h"

#include <csignal>

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/text.h"
#include "names.h"

namespace shipwarden {
namespace {
using frame::Ref;

// loop.remove_reader(fd) on the loop running now; false when there is none.
bool remove_reader(PyObject* asyncio, int fd) {
    Ref loop;
    // get_running_loop() raises RuntimeError when no loop runs, which leaves the reference empty
    // and becomes false below. Any other exception goes on to the caller.
    frame::catch_exception([&] { loop = frame::call_method(asyncio, n::get_running_loop); },
                           [](frame::Error& e) {
                               if (!e.matches(PyExc_RuntimeError))
                                   throw;
                           });
    if (!loop)
        return false;
    Ref number = frame::from_long(fd);
    frame::call_method(loop.get(), n::remove_reader, number.get());
    return true;
}

}  // namespace

// Makes a fresh future for each wait and hangs its cancel on up to two sources, SIGUSR1 and
// wake_fd_. They are registered separately, so one that fails is switched off and logged while the
// other still works.
Ref CheckNow::point_handler(PyObject* globals) {
    Ref future, loop;
    frame::catch_exception(
        [&] {
            Ref asyncio = frame::global(globals, n::asyncio);
            loop = frame::call_method(asyncio.get(), n::get_running_loop);
            future = frame::call_method(loop.get(), n::create_future);
        },
        [&](frame::Error& e) {
            // Only an armed state changes here. In State::off the signal was not asked for and
            // must not start to look as if it had failed.
            if (state_ == State::armed)
                state_ = State::unavailable;
            wake_fd_ = -1;
            log(globals, frame::join("Check-now is not available here (", frame::str_of(e.value()),
                                     "); waits run their full length")
                             .get());
        });
    if (!future)
        return future;
    Ref on_signal = frame::getattr(future.get(), n::cancel);  // a no-op once the wait is over
    if (state_ == State::armed)
        frame::catch_exception(
            [&] {
                Ref signum = frame::from_long(SIGUSR1);
                // add_signal_handler replaces the loop's earlier callback for the signal, so the
                // one bound to the previous wait's future needs no removal first.
                frame::call_method(loop.get(), n::add_signal_handler, signum.get(),
                                   on_signal.get());
            },
            [&](frame::Error& e) {
                state_ = State::unavailable;
                log(globals,
                    frame::join("Check-now is not available here (", frame::str_of(e.value()),
                                wake_fd_ >= 0 ? "); webhooks still cut waits short"
                                              : "); waits run their full length")
                        .get());
            });
    if (wake_fd_ >= 0)
        frame::catch_exception(
            [&] {
                Ref fd = frame::from_long(wake_fd_);
                frame::call_method(loop.get(), n::add_reader, fd.get(), on_signal.get());
                // Set only after add_reader has succeeded, so end_wait() and abandon() take away a
                // reader only where one was added.
                reading_ = true;
            },
            [&](frame::Error& e) {
                // Forgetting the descriptor keeps later waits from trying again and logging the
                // same failure each time.
                wake_fd_ = -1;
                log(globals, frame::join("Webhook checks are not available here (",
                                         frame::str_of(e.value()), "); waits run their full length")
                                 .get());
            });
    // Both sources may have failed just above. A future that nothing can cancel is of no use, so
    // the empty result sends wait() to a plain sleep.
    if (state_ != State::armed && wake_fd_ < 0)
        return {};
    return future;
}

// The state is set first because point_handler() registers the signal only when armed. The
// returned future is dropped here, and the first wait() points the handler at its own.
void CheckNow::arm(PyObject* globals) {
    state_ = State::armed;
    point_handler(globals);
}

Ref CheckNow::wait(PyObject* globals, PyObject* delay) {
    last_wait_interruptible_ = false;
    if (state_ != State::armed && wake_fd_ < 0)
        return {};
    Ref future = point_handler(globals);
    if (!future)
        return {};
    Ref asyncio = frame::global(globals, n::asyncio);
    Ref wait = frame::getattr(asyncio.get(), n::wait);
    Ref futures = frame::new_list();
    frame::list_append(futures.get(), future.get());
    Ref kwnames = frame::check(PyTuple_Pack(1, n::timeout.get()));
    Ref awaitable = frame::call_kw(wait.get(), {futures.get()}, kwnames.get(), {delay});
    last_wait_interruptible_ = true;
    return awaitable;
}

void CheckNow::end_wait(PyObject* globals) {
    if (!reading_)
        return;
    // Cleared before the calls that can raise, so that an abandon() following a failure here does
    // not try the removal again.
    reading_ = false;
    Ref asyncio = frame::global(globals, n::asyncio);
    remove_reader(asyncio.get(), wake_fd_);
}

void CheckNow::abandon() noexcept {
    if (!reading_)
        return;
    // No globals are passed in, so asyncio is imported below instead of being read from the
    // module. Errors are swallowed there because this function is noexcept.
    reading_ = false;
    // A loop that is no longer running has no reader to take away.
    frame::in_cleanup(nullptr, [&] {
        frame::catch_exception(
            [&] {
                Ref asyncio = frame::import("asyncio");
                remove_reader(asyncio.get(), wake_fd_);
            },
            [](frame::Error&) {});
    });
}

bool CheckNow::cut_short(PyObject* result) {
    if (!last_wait_interruptible_)
        return false;
    // The flag is used up by the first call, so a result can be judged once per wait.
    last_wait_interruptible_ = false;
    // asyncio.wait gives (done, pending): the future is done only when the signal ended it.
    if (!PyTuple_Check(result) || PyTuple_GET_SIZE(result) != 2)
        return false;
    // A non-empty done set is truthy: ({future}, set()) gives true, (set(), {future}) gives false.
    // A readable wake_fd_ cancels the future just as the signal does, so it gives true as well.
    return frame::truthy(PyTuple_GET_ITEM(result, 0));
}

}  // namespace shipwarden
