// The watcher over HTTP (QUOLVAT_AUTO_DEPLOY_HTTP): the hook object publishes the cycle's
// state here at its points, and a listener of its own answers probes, metrics and the push
// webhook from that state on a thread that never takes the GIL. The webhook's doorbell is
// an eventfd that the loop's wait listens to, so a push cuts the wait short as check-now
// does, with no signal involved.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "frame/posix_handles.h"
#include "git/run_observer.h"
#include "ops/http/board.h"
#include "ops/settings.h"

namespace shipwarden::http {

class Listener;
class Routes;

// Where a check failed, as the failure counter labels it.
enum class Step { remote_head, local_head, reset, incomplete_update, error };

class Http final : private GitRunObserver {
public:
    // Nothing is bound or started until start().
    Http(const Settings& settings, std::string branch, long long interval);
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

    // The cycle's points, as the status file sees them.
    // `rolled_back`: this start follows a rollback of the start-up hook (counted once).
    void starting(bool rolled_back);
    void started(PyObject* local_head);
    void waiting();
    void checking();
    void up_to_date(PyObject* head);
    void new_commits(PyObject* local_head, PyObject* remote_head);
    void held_back();
    void refused();
    void updating();
    void updated(PyObject* to_head, bool restart);
    // The commit the application runs ("": unknown).
    void application(const std::string& head);
    // A restart that an earlier watcher's update left due is taken.
    void restarting();
    void failed(Step step);
    void stopped();

private:
    void git_ran(std::string_view command, double seconds) noexcept override;
    void answered(const char* outcome);

    Settings settings_;
    std::string branch_;
    Board board_;
    frame::Fd wake_;
    std::unique_ptr<Routes> routes_;
    std::unique_ptr<Listener> listener_;
    std::string outcome_ = "waiting";  // shown while waiting: how the last check ended
    bool observing_ = false;
};

}  // namespace shipwarden::http
