// The crash-loop rollback's part in a watch loop.
#include "ops/safety/loop_rollback.h"

#include "calls.h"
#include "frame/error.h"
#include "frame/text.h"
#include "ops/safety/holdback.h"
#include "ops/safety/rollback.h"

namespace shipwarden {

// Connects a watch loop to the crash-loop state. starting() must run first, since the flags it
// reads steer the first wait and the note at the second. Later writes go through with_state(),
// which logs the first failure and skips the state from then on; the prompt first wait needs no
// write and still applies.
template <class Body>
void LoopRollback::with_state(PyObject* g, Body&& body) {
    if (state_failed_)
        return;
    frame::catch_exception(body, [&](frame::Error& e) {
        state_failed_ = true;
        say(g, "Could not update the crash-loop state: ", frame::describe_exception(e.value()));
    });
}

// An interval no longer than the prompt wait already checks soon enough, so the ordinary first
// wait stands.
bool LoopRollback::prompt() const {
    return on_ && asked_prompt_ && prompt_wait_s < static_cast<double>(interval_);
}

void LoopRollback::starting(PyObject* g, const std::string& repo, const Settings& settings,
                            Holdback& holdback) {
    if (!on_)
        return;
    const RunStart start = read_run_state(g, repo, settings);
    asked_prompt_ = start.prompt;
    rolled_back_ = start.rolled_back;
    // Not yet announced, so skip() logs it on first meeting the commit; persisted, so a release by
    // hand is noticed.
    if (!start.held_back.empty())
        holdback.hold(start.held_back, false, true);
}

void LoopRollback::started(PyObject* g) {
    if (!prompt())
        return;
    frame::Text line;
    line << "The application ended early on this HEAD last time: first check in ";
    line.number(prompt_wait_s) << "s";
    log(g, line.finish().get());
}

std::optional<double> LoopRollback::wait(PyObject* g, const std::string& repo, int n) {
    if (n == 1 && prompt())
        return prompt_wait_s;
    // Goes by asked_prompt_, not prompt(): even with a short interval, the after-exit hook may be
    // waiting for this note.
    if (n == 2 && on_ && asked_prompt_)
        with_state(g, [&] { note_checked(g, repo); });
    return std::nullopt;
}

void LoopRollback::checking(PyObject* g, const std::string& repo, const Settings& settings) {
    // Tried at each check until mark_settled() returns true; after that the file is left alone.
    if (on_ && !settled_)
        with_state(g, [&] { settled_ = mark_settled(g, repo, settings); });
}

}  // namespace shipwarden
