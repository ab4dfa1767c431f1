// The one door between the watcher's contract and its opt-in features: every feature reaches
// the cycle, main() and the module functions only at the named points below, and each point
// runs its features in the order listed. With no setting set every point does nothing (or
// answers what the contract does), so the cycle's git invocations and log lines are the
// contract's, byte for byte. The contract's files include nothing of ops/ but this header.
//
// Two parts:
//   ModuleHooks  module-level, in module state, set up by main(): what the queries consult,
//                also when a host calls them outside any loop.
//   Hooks        one watch loop's part, living in its coroutine, built from the settings main()
//                read. It keeps C++ values only: nothing lives across a suspension as a Python
//                object.
//
// ModuleHooks points:
//   configure     main(), after the git check: the opt-in settings are read ("Invalid ..." lines)
//   token_step    main()'s token step: with a setting of ops/credentials.h set (a token file, a
//                 code host of its own, a deploy key), that part decides which credential goes
//                 to the origin, saying why one does not ("... not used: ..." lines, a file
//                 unusable already is reported), and the runner's sources (git/secrets.h) hand
//                 them to each fetch and ls-remote from then on; true when it did, and the
//                 contract's step is skipped
//   fetch_failed  get_remote_head, after a failed fetch: 1. self-heal refreshes tags moved on the
//                 remote; true when its fetch succeeded, and the query goes on as after a good
//                 fetch
//
// Hooks points, in cycle order. "status" is the cycle's one state (ops/status/tracker.h): it
// updates the status document and publishes it to the HTTP listener, and the status file
// writes it where it "writes"; "http" is the listener's own counters, counted last:
//   starting      before the start-up lines: 1. rollback reads the crash-loop state (the held-back
//                 commit, a prompt first check, a rollback just made), 2. the update journal
//                 reads who started the application on which commit, 3. status (with the status
//                 file: check-now armed first) writes "starting", 4. http
//   started       after the start-up lines: 1. status, 2. rollback announces a prompt first
//                 check, 3. http starts its listener, whose webhook doorbell check-now's waits
//                 listen to
//   due_restart   after the start-up lines, and after "Checking for updates..." while an earlier
//                 watcher's record waits for a running git: the update journal settles what an
//                 earlier watcher left open (self-heal finishes an update its kill cut short);
//                 the reason when the restart of an update already applied is still due (the
//                 application runs the commit it came from), for the loop to trigger it and end;
//                 then status writes "restarting", and http
//   wait          a cycle's wait or the back-off after an error; its length is decided in this
//                 order: 1. rollback: the first wait is the prompt one (and the second says the
//                 prompt check was made), 2. check-now: a check requested during a back-off
//                 makes the next cycle's wait zero, 3. credentials: while the credential the
//                 host refused is still the one a fetch would be given, the cycle's wait
//                 doubles up to a cap, 4. jitter draws any other wait's length; then 5. status
//                 writes "waiting" and 6. check-now makes the wait one its signal or the
//                 webhook's doorbell cuts short; without 6 the loop's own plain sleep of that
//                 length
//   waited        that wait is over, with its awaitable's result: check-now empties the doorbell
//                 and says the wait was cut short (by a check request or a webhook push)
//   checking      after "Checking for updates...": 1. the runner's record of the last network
//                 command is cleared, 2. status, 3. rollback marks a head that has run its
//                 settle time as good, 4. http
//   up_to_date    the heads are equal: 1. credentials: a refused one is accepted again,
//                 2. status, 3. hold-back ends a hold on another commit
//   held_back     new commits seen: 1. credentials, as above, 2. hold-back (true skips them
//                 this cycle, it logged why), 3. status, 4. http
//   verified      before the reset: 1. the check before applying (false skips the update this
//                 cycle, it logged why), 2. hold-back of a commit that failed, 3. status, 4. http
//   before_reset  just before the hard reset from the local to the remote head: 1. status writes
//                 "updating", 2. self-heal removes a stale index.lock, 3. the update journal
//                 records the update (phase resetting)
//   reset_target  what the reset goes to instead of the loop's origin/<branch>: the commit id
//                 the cycle saw and checked when the check before applying or rollback is on
//                 (hold-back compares ids, so the reset must apply the id it compared)
//   cleaning      the reset reached the remote head, the clean comes next: the update journal
//                 records the phase
//   updated       after the reset and clean, with the restart decision: 1. the update journal
//                 closes the record, or marks its restart due, 2. status, 3. http
//   failed        a cycle ended without an answer, with the step that failed (unknown head,
//                 failed reset, an error): 1. credentials: a refusal of the credential given is
//                 said once for each credential, 2. status, 3. http, both with the reason
//                 (git/failure_reason.h) of the last network command when the remote head was
//                 unknown
//   stopped       the loop ends without a restart: cancelled, or an error outside the Exception
//                 family passing through, in a cycle or in its back-off (a stop of
//                 shipwarden-watch ends the loop as a cancellation): status writes its last
//                 word, "stopped"
#pragma once

#include <Python.h>

#include <memory>

#include "frame/ref.h"

namespace shipwarden {

struct Settings;

class ModuleHooks {
public:
    // The module-level part of `module`, kept in its state.
    static ModuleHooks& of(PyObject* module);

    ModuleHooks();
    ~ModuleHooks();
    ModuleHooks(const ModuleHooks&) = delete;
    ModuleHooks& operator=(const ModuleHooks&) = delete;

    void configure(PyObject* globals);
    bool token_step(PyObject* module, PyObject* globals, PyObject* repo, PyObject* token);
    bool fetch_failed(PyObject* module, PyObject* globals, PyObject* repo, PyObject* branch,
                      PyObject* err);

    // The settings of the latest main() call (the defaults until then).
    const Settings& settings() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Creates the module-state slot of the module-level part; called by the module body.
void init_module_hooks(PyObject* module);

enum class WaitKind { cycle, backoff };

// Where a check ended without an answer.
enum class FailedStep { remote_head, local_head, reset, incomplete_update, error };

class Hooks {
public:
    // For one loop of `module`; repo, branch and interval are the loop's own.
    Hooks(PyObject* module, PyObject* repo, PyObject* branch, PyObject* interval);
    ~Hooks();
    Hooks(Hooks&&) noexcept;
    Hooks(const Hooks&) = delete;
    Hooks& operator=(const Hooks&) = delete;
    Hooks& operator=(Hooks&&) = delete;

    void starting(PyObject* g);
    void started(PyObject* g, PyObject* local_head);
    // The awaitable of a wait that a feature makes, or an empty Ref for the loop's plain sleep
    // of `delay` (the interval, or the length the features chose).
    frame::Ref wait(PyObject* g, frame::Ref& delay, WaitKind kind);
    void waited(PyObject* g, PyObject* result, WaitKind kind);
    void checking(PyObject* g);
    void up_to_date(PyObject* g, PyObject* head);
    bool held_back(PyObject* g, PyObject* local_head, PyObject* remote_head);
    bool verified(PyObject* g, PyObject* local_head, PyObject* remote_head,
                  PyObject* changed_files);
    frame::Ref due_restart(PyObject* g);
    void before_reset(PyObject* g, PyObject* local_head, PyObject* remote_head);
    // An empty Ref: the reset goes to the loop's own target.
    frame::Ref reset_target(PyObject* g, PyObject* remote_head);
    void cleaning(PyObject* g);
    void updated(PyObject* g, PyObject* from_head, PyObject* to_head, bool restart);
    void failed(PyObject* g, FailedStep step, PyObject* message);
    void stopped(PyObject* g);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace shipwarden
