// The stop state, its signal handler and `_watch()`. The handler runs as a Python signal
// handler, on the main thread, between two bytecodes of whatever the thread was doing (the
// event loop's select, a child's communicate, the runner's own wait): it only records the
// stop, signals the child of the step under way and arms the next deadline. Lines are logged
// outside it, where a print cannot interrupt another print.
#include "git/stop.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/function.h"
#include "frame/state_object.h"
#include "frame/text.h"
#include "functions.h"
#include "names.h"

namespace shipwarden {

namespace {
using frame::Ref;

// Deadlines come back to the main thread as this signal, whose default action is to ignore
// it: a timer that fires after the handler is gone does nothing.
constexpr int tick_signal = SIGURG;

double monotonic() noexcept {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

const char* signal_name(int signum) noexcept {
    switch (signum) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a stop signal";
    }
}

Ref cancelled_error(PyObject* globals) {
    Ref asyncio = frame::global(globals, n::asyncio);
    return frame::getattr(asyncio.get(), n::CancelledError);
}

}  // namespace

class StopState {
public:
    bool active = false;
    bool own_process = false;
    int signal = 0;  // the first stop signal; 0: none yet
    bool announced = false;
    bool cancel_scheduled = false;
    bool after_reset = false;  // the last step was a reset that succeeded
    std::string ended;         // what had to be ended, for the line
    Step* current = nullptr;   // the step whose child runs now

    void begin() {
        active = own_process = true;
        signal = 0;
        announced = cancel_scheduled = after_reset = false;
        ended.clear();
        current = nullptr;
        sigevent sev{};
        sev.sigev_notify = SIGEV_THREAD_ID;
        sev.sigev_signo = tick_signal;
        sev._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
        // Without a timer the deadlines pass unnoticed: a step then runs to its own end.
        has_timer_ = timer_create(CLOCK_MONOTONIC, &sev, &timer_) == 0;
    }

    void end() noexcept {
        if (has_timer_)
            timer_delete(timer_);
        has_timer_ = false;
        active = own_process = false;
        current = nullptr;
    }

    void arm(double deadline) noexcept {
        if (!has_timer_)
            return;
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(deadline);
        when.it_value.tv_nsec =
            static_cast<long>((deadline - static_cast<double>(when.it_value.tv_sec)) * 1e9);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1;  // zero would disarm it
        timer_settime(timer_, TIMER_ABSTIME, &when, nullptr);
    }

    void disarm() noexcept {
        if (!has_timer_)
            return;
        itimerspec none{};
        timer_settime(timer_, 0, &none, nullptr);
    }

    // The stop reaches the step under way: what its rule says is due by now.
    void act() noexcept {
        Step* s = current;
        if (signal == 0 || s == nullptr || s->child_ == nullptr)
            return;
        const double now = monotonic();
        if (s->stop_at_ < 0)
            s->stop_at_ = now;
        if (s->on_stop_ == OnStop::end_now) {
            if (s->sent_ == 0) {
                s->sent_ = SIGTERM;
                if (s->child_->signal_group(SIGTERM))
                    ended = s->what_ + " ended";
            }
            if (s->sent_ == SIGTERM) {
                if (now >= s->stop_at_ + kill_after_s) {
                    s->sent_ = SIGKILL;
                    s->child_->signal_group(SIGKILL);
                } else {
                    arm(s->stop_at_ + kill_after_s);
                }
            }
            return;
        }
        if (s->sent_ != 0)
            return;
        if (now < s->stop_at_ + grace_s) {
            arm(s->stop_at_ + grace_s);
            return;
        }
        s->sent_ = SIGTERM;
        if (s->child_->signal_group(SIGTERM))
            ended =
                s->what_ + " ended after " + std::to_string(static_cast<long long>(grace_s)) + "s";
    }

    void announce(PyObject* globals) {
        if (announced || signal == 0)
            return;
        announced = true;
        frame::Text line;
        line << "Received " << signal_name(signal) << ", watcher stopping";
        if (!ended.empty())
            line << " (" << ended << ")";
        log(globals, line.finish().get());
    }

    [[noreturn]] void raise_stop(PyObject* globals) {
        announce(globals);
        Ref cancelled = cancelled_error(globals);
        PyErr_SetNone(cancelled.get());
        frame::raise_pending();
    }

private:
    timer_t timer_{};
    bool has_timer_ = false;
};

namespace {

constexpr const char* state_name = "shipwarden._stop_state";

StopState& stop_state(PyObject* module) {
    return frame::state_object<StopState>(module, stop_slot, state_name);
}

// The loop is waiting (or between two steps): `announce, then cancel every task`, run by the
// event loop itself, which a signal handler's own call would not wake.
Ref stop_idle_impl(frame::Call& c) {
    PyObject* g = c.globals();
    stop_state(frame::function_module(c.function())).announce(g);
    Ref asyncio = frame::global(g, n::asyncio);
    Ref tasks = frame::call_method(asyncio.get(), frame::from_utf8("all_tasks").get());
    Ref it = frame::check(PyObject_GetIter(tasks.get()));
    while (Ref task = Ref::steal(PyIter_Next(it.get())))
        frame::call_method(task.get(), n::cancel);
    if (PyErr_Occurred())
        frame::raise_pending();
    return frame::none();
}

const frame::FunctionSpec stop_idle_spec = {
    .name = "_stop_idle",
    .qualname = "_stop_idle",
    .doc = "The watcher's stop, run by the event loop: says so and cancels its tasks.",
    .params = {},
    .return_annotation = "None",
    .impl = stop_idle_impl,
};

bool schedule_cancel(PyObject* module, PyObject* globals) {
    bool scheduled = false;
    frame::catch_exception(
        [&] {
            Ref asyncio = frame::global(globals, n::asyncio);
            Ref loop = frame::call_method(asyncio.get(), n::get_running_loop);
            Ref callback = frame::make_function(module, stop_idle_spec);
            frame::call_method(loop.get(), frame::from_utf8("call_soon_threadsafe").get(),
                               callback.get());
            scheduled = true;
        },
        [](frame::Error&) {});  // no loop runs: the next step stops the watcher
    return scheduled;
}

Ref on_signal_impl(frame::Call& c) {
    PyObject* module = frame::function_module(c.function());
    StopState& st = stop_state(module);
    const long signum = PyLong_AsLong(c.arg(0));
    if (signum == -1 && PyErr_Occurred())
        frame::raise_pending();
    if (!st.active)
        return frame::none();
    const bool stop = signum != tick_signal;
    if (stop && st.signal == 0)
        st.signal = static_cast<int>(signum);
    st.act();
    if (stop && st.signal != 0 && !st.cancel_scheduled)
        st.cancel_scheduled = schedule_cancel(module, c.globals());
    return frame::none();
}

constexpr frame::Param on_signal_params[] = {{"signum"}, {"frame"}};

const frame::FunctionSpec on_signal_spec = {
    .name = "_on_stop_signal",
    .qualname = "_on_stop_signal",
    .doc = "The watcher's handler of TERM, INT and HUP, and of its own deadlines.",
    .params = on_signal_params,
    .return_annotation = "None",
    .impl = on_signal_impl,
};

constexpr int handled[] = {SIGTERM, SIGINT, SIGHUP, tick_signal};

// The handlers of `handled` as they were, put back when `_watch()` ends however it ends.
class Handlers {
public:
    Handlers(PyObject* module, StopState& st) : st_(st) {
        signal_ = frame::import("signal");
        set_ = frame::getattr(signal_.get(), frame::from_utf8("signal").get());
        Ref get = frame::getattr(signal_.get(), frame::from_utf8("getsignal").get());
        for (std::size_t i = 0; i < std::size(handled); ++i)
            previous_[i] = frame::call(get.get(), frame::from_long(handled[i]).get());
        Ref handler = frame::make_function(module, on_signal_spec);
        st_.begin();
        try {
            for (; installed_ < std::size(handled); ++installed_)
                frame::call(set_.get(), frame::from_long(handled[installed_]).get(), handler.get());
        } catch (frame::Error&) {
            restore();
            throw;
        }
    }
    ~Handlers() { restore(); }
    Handlers(const Handlers&) = delete;
    Handlers& operator=(const Handlers&) = delete;

private:
    void restore() noexcept {
        st_.end();
        for (; installed_ > 0; --installed_) {
            const std::size_t i = installed_ - 1;
            frame::in_cleanup(set_.get(), [&] {
                frame::call(set_.get(), frame::from_long(handled[i]).get(), previous_[i].get());
            });
        }
    }

    StopState& st_;
    Ref signal_, set_;
    Ref previous_[std::size(handled)];
    std::size_t installed_ = 0;
};

// _watch(): main() with clean stops; 0 when it returned or was stopped.
Ref watch_impl(frame::Call& c) {
    PyObject* module = frame::function_module(c.function());
    PyObject* g = c.globals();
    StopState& st = stop_state(module);
    if (st.active)
        frame::raise(PyExc_RuntimeError, "_watch() is already running");
    {
        Handlers handlers(module, st);
        try {
            Ref main = frame::global(g, n::main);
            frame::call(main.get());
        } catch (frame::Error& e) {
            // A stop before or after the loop (or one that cancelled asyncio.run's task).
            if (st.signal == 0 || !e.matches(cancelled_error(g).get()))
                throw;
        }
        // Said while the handler still answers a second signal.
        st.announce(g);
    }
    return frame::from_long(0);
}

}  // namespace

Step::Step(PyObject* module, PyObject* globals, std::string what, std::string_view command,
           OnStop on_stop)
    : state_(nullptr),
      globals_(globals),
      what_(std::move(what)),
      kind_(command == "reset"       ? Kind::reset
            : command == "rev-parse" ? Kind::rev_parse
            : command == "clean"     ? Kind::clean
                                     : Kind::other),
      on_stop_(on_stop) {
    StopState& st = stop_state(module);
    if (!st.active)
        return;
    completing_ = st.after_reset && (kind_ == Kind::rev_parse || kind_ == Kind::clean);
    if (st.signal != 0 && !completing_)
        st.raise_stop(globals);
    state_ = &st;
    st.current = this;
}

Step::~Step() {
    if (state_ != nullptr && state_->current == this) {
        state_->current = nullptr;
        state_->disarm();
    }
}

void Step::running(const Child& child) {
    child_ = &child;
    if (state_ != nullptr)
        state_->act();
}

void Step::done(bool succeeded) {
    if (state_ == nullptr)
        return;
    StopState& st = *state_;
    // The child has been waited for: from here on nothing may signal its group.
    if (st.current == this) {
        st.current = nullptr;
        st.disarm();
    }
    child_ = nullptr;
    st.after_reset = kind_ == Kind::reset ? succeeded : kind_ == Kind::rev_parse && completing_;
    if (st.signal == 0)
        return;
    // A reset that succeeded, and the rev-parse after it, are followed by what completes them.
    if ((kind_ == Kind::reset && succeeded) || (kind_ == Kind::rev_parse && completing_))
        return;
    st.raise_stop(globals_);
}

bool owns_process(PyObject* module) {
    const StopState& st = stop_state(module);
    return st.active && st.own_process;
}

void init_stop_state(PyObject* module) {
    frame::make_state_object<StopState>(module, stop_slot, state_name);
}

const frame::FunctionSpec watch_spec = {
    .name = "_watch",
    .qualname = "_watch",
    .doc =
        "_watch() -> int\n\n"
        "Run main() with clean stops, for the shipwarden-watch command: TERM, INT and HUP\n"
        "stop the watcher without leaving a half-applied update. Returns 0.",
    .params = {},
    .return_annotation = "int",
    .impl = watch_impl,
};

}  // namespace shipwarden
