// Holding a commit back: the check before applying and the crash-loop rollback both name a
// commit the watcher must not apply, until the remote branch moves on to another commit.
// A hold decided by the start-up hook after a rollback lives in the crash-loop state and is
// read again at each decision, so that releasing it by hand takes effect at the next check.
#pragma once

#include <Python.h>

#include <string>

namespace shipwarden {

class Holdback {
public:
    // Holds `head` back. `announced`: the reason has been logged already (a failed check);
    // otherwise the first cycle that meets the commit logs it. `persisted`: the hold is the
    // crash-loop state's, which the end of the hold clears as well.
    void hold(std::string head, bool announced, bool persisted);

    // New commits at `remote`: true while they are the held-back commit (logged once). Any
    // other remote head ends the hold.
    bool skip(PyObject* globals, const std::string& repo, PyObject* remote);

    // The working copy is at the remote head `head`: a hold on another commit ends.
    void up_to_date(PyObject* globals, const std::string& repo, PyObject* head);

private:
    void end(PyObject* globals, const std::string& repo, PyObject* remote);

    std::string head_;  // "" when nothing is held back
    bool announced_ = false;
    bool persisted_ = false;
};

}  // namespace shipwarden
