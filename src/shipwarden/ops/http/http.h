// The watcher over HTTP (QUOLVAT_AUTO_DEPLOY_HTTP): a listener of its own answers probes,
// metrics and the push webhook on a thread that never takes the GIL, from the status document
// the cycle publishes (ops/status/tracker.h) and the counters the hook object adds to here.
// The webhook's doorbell is an eventfd that the loop's wait listens to, so a push cuts the
// wait short as check-now does, with no signal involved.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "frame/posix_handles.h"
#include "git/run_observer.h"
#include "ops/http/board.h"
#include "ops/status/published.h"
#include "settings.h"

namespace shipwarden::http {

class Listener;
class Routes;

// Where a check failed, as the failure counter labels it.
enum class Step { remote_head, local_head, reset, incomplete_update, error };

class Http final : private GitRunObserver {
public:
    // Nothing is bound or started until start(). `published` must outlive this object.
    Http(const Settings& settings, std::string branch, const status::Published& published);
    ~Http();
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    // Binds and starts the listener, with one log line either way; the watcher runs on
    // without it when it cannot be had.
    void start(PyObject* g);
    // The doorbell the waits listen to (-1: none).
    int wake_fd() const { return wake_.get(); }
    // Empties the doorbell; true when a webhook had rung it.
    bool take_ring();

    // The counters, at the hook object's points.
    // `rolled_back`: this start follows a rollback of the start-up hook (counted once).
    void starting(bool rolled_back);
    void checking();
    void held_back();
    void refused();
    void updated(bool restart);
    // A restart that an earlier watcher's update left due is taken.
    void restarting();
    void failed(Step step, FailureReason reason);

private:
    void git_ran(std::string_view command, double seconds) noexcept override;

    Settings settings_;
    std::string branch_;
    const status::Published& published_;
    Board board_;
    frame::Fd wake_;
    std::unique_ptr<Routes> routes_;
    std::unique_ptr<Listener> listener_;
    bool observing_ = false;
};

}  // namespace shipwarden::http
