// The hold-back shared by the check before applying and the crash-loop rollback.
#include "ops/safety/holdback.h"

#include <utility>

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/text.h"
#include "functions.h"
#include "git/commit_id.h"
#include "ops/safety/run_state.h"

namespace shipwarden {
namespace {
using frame::Ref;

// Whether the crash-loop state still holds `head` back; when it cannot be read the hold
// stays, as the safer side.
bool still_held(PyObject* globals, const std::string& repo, const std::string& head) {
    // Starts as true so that an exception before the assignment leaves the hold in place.
    bool held = true;
    frame::catch_exception([&] { held = StateFile(globals, repo).state().held_back == head; },
                           [](frame::Error&) {});
    return held;
}

}  // namespace

void Holdback::hold(std::string head, bool announced, bool persisted) {
    head_ = std::move(head);
    announced_ = announced;
    persisted_ = persisted;
}

bool Holdback::skip(PyObject* globals, const std::string& repo, PyObject* remote) {
    if (head_.empty())
        return false;
    // With A held and B now at the remote, the hold ends and false lets B through in this same
    // check.
    if (head_text(remote) != head_) {
        end(globals, repo, remote);
        return false;
    }
    // Only a persisted hold is read again: one from a failed check has no entry in the state, so
    // the comparison would drop it at once.
    if (persisted_ && !still_held(globals, repo, head_)) {
        log(globals,
            frame::join("The hold on ", short_id(head_), " was released, applying it").get());
        // Cleared here and not through end(), since the branch has not moved and the state no
        // longer names this commit.
        head_.clear();
        return false;
    }
    if (!announced_) {
        announced_ = true;
        log(globals, frame::join("Holding back ", short_id(head_),
                                 " (the application kept ending early on it) until the branch "
                                 "moves on")
                         .get());
    }
    return true;
}

void Holdback::up_to_date(PyObject* globals, const std::string& repo, PyObject* head) {
    // Without the empty test, each call with nothing held would log the end of a hold.
    if (!head_.empty() && head_text(head) != head_)
        end(globals, repo, head);
}

void Holdback::end(PyObject* globals, const std::string& repo, PyObject* remote) {
    // Emptied first, so this object's hold is over even if saving the state below fails; the copy
    // serves the log line and the comparison.
    const std::string held = std::exchange(head_, {});
    log(globals, frame::join("The branch moved on from held-back ", short_id(held), " to ",
                             short_id(head_text(remote)))
                     .get());
    if (!persisted_)
        return;
    frame::catch_exception(
        [&] {
            StateFile file(globals, repo);
            // The state may have been released or may name another commit by now, and that entry
            // must not be erased.
            if (file.state().held_back != held)
                return;
            file.state().held_back.clear();
            file.save();
        },
        [&](frame::Error& e) {
            log(globals, frame::join("Could not update the crash-loop state: ",
                                     frame::describe_exception(e.value()))
                             .get());
        });
}

}  // namespace shipwarden
