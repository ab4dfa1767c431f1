// The update journal's part in one watch loop (self-heal or rollback on): each update is
// recorded before its reset and moved on at each phase (resetting, cleaning, and then closed,
// or restart_due when it needs a restart); when the loop starts, what an earlier watcher left
// open is settled: with self-heal an update that its kill cut short is finished, and a
// restart still due (the application runs the commit the update came from) is taken, so
// that old code never outlives a dead watcher by more than that watcher's restart.
#pragma once

#include <Python.h>

#include <string>

#include "frame/ref.h"
#include "ops/journal/journal.h"
#include "settings.h"

namespace shipwarden::journal {

class LoopJournal {
public:
    explicit LoopJournal(const Settings& settings)
        : on_(kept(settings)), heal_(settings.self_heal) {}

    bool on() const noexcept { return on_; }

    // The loop starts: who started the application on which commit.
    void starting(PyObject* g, const std::string& repo);
    // The commit the application runs, as its supervisor recorded it ("" when unknown: no
    // supervisor of this watcher's recorded one).
    const std::string& application_head() const noexcept { return application_head_; }

    // After the start-up lines, and at a check while an earlier watcher's record waits for a
    // running git: settles that record. The reason for the restart still due, or an empty Ref.
    frame::Ref due_restart(PyObject* module, PyObject* g, const std::string& repo);

    // The phases of this loop's update: before the reset, after a reset that reached `to`,
    // and after the clean, with the restart decision.
    void resetting(PyObject* g, const std::string& repo, PyObject* from, PyObject* to);
    void cleaning(PyObject* g, const std::string& repo);
    void applied(PyObject* g, const std::string& repo, bool restart);

private:
    template <class Body>
    void with_file(PyObject* g, const std::string& repo, Body&& body);
    // The application record, when this watcher's own supervisor wrote it.
    const Application* own_application(const Journal& j) const;

    bool on_;
    bool heal_;
    bool pending_ = true;   // an earlier watcher's record is still to be settled
    bool open_ = false;     // this loop's update has an open record
    bool failing_ = false;  // the last change of the journal failed (logged once)
    bool unreadable_reported_ = false;
    std::string application_head_;
    Process supervisor_;
};

}  // namespace shipwarden::journal
