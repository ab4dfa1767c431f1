// Who is told how long each git run took: the runner reports every run it finishes (the
// command, git's first argument, and its duration), the HTTP listener's metrics listen.
// Observers are C++ objects that hold no Python object; they are called with the GIL held
// and must return at once.
#pragma once

#include <string_view>

namespace shipwarden {

class GitRunObserver {
public:
    virtual void git_ran(std::string_view command, double seconds) noexcept = 0;

protected:
    ~GitRunObserver() = default;
};

void add_git_observer(GitRunObserver* observer);
void remove_git_observer(GitRunObserver* observer);

// Tells every observer; cheap when there is none.
void report_git_run(std::string_view command, double seconds) noexcept;

}  // namespace shipwarden
