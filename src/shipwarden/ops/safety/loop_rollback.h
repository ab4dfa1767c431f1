// The crash-loop rollback's part in one watch loop (QUOLVAT_AUTO_DEPLOY_ROLLBACK=1): it reads
// the crash-loop state when the loop starts (the commit the start-up hook held back, and
// whether the previous run on this head ended early), makes the first wait the prompt one
// then, says when that prompt check is done, and marks the running head good once it has run
// its settle time. A failure of the state logs once; the part then stays quiet.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "settings.h"

namespace shipwarden {

class Holdback;

class LoopRollback {
public:
    LoopRollback(const Settings& settings, long long interval)
        : on_(settings.rollback), settle_s_(settings.rollback_settle_s), interval_(interval) {}

    // The loop starts: a commit held back goes to `holdback`.
    void starting(PyObject* g, const std::string& repo, const Settings& settings,
                  Holdback& holdback);
    // This start is the one right after the start-up hook rolled a crash loop back.
    bool rolled_back() const noexcept { return rolled_back_; }
    // After the start-up lines: announces a prompt first check.
    void started(PyObject* g);
    // Wait number `n` (1 = the first) begins: the length of the prompt first wait, if this is
    // it; at the second wait the prompt check has been made.
    std::optional<double> wait(PyObject* g, const std::string& repo, int n);
    // A check begins.
    void checking(PyObject* g, const std::string& repo, const Settings& settings);

private:
    bool prompt() const;
    template <class Body>
    void with_state(PyObject* g, Body&& body);

    bool on_;
    double settle_s_;
    long long interval_;
    bool asked_prompt_ = false;  // the state asked for a prompt first check
    bool rolled_back_ = false;
    bool settled_ = false;  // the running head is known good, or this part gave up
    bool state_failed_ = false;
};

}  // namespace shipwarden
