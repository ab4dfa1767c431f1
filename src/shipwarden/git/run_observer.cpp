// The observers of git runs: a short list, changed and read under its own lock, since a
// watch loop may run on any thread.
#include "git/run_observer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace shipwarden {
namespace {

std::mutex observers_lock;
std::vector<GitRunObserver*> observers;
std::atomic<bool> any{false};

}  // namespace

void add_git_observer(GitRunObserver* observer) {
    std::lock_guard<std::mutex> lock(observers_lock);
    observers.push_back(observer);
    any = true;
}

void remove_git_observer(GitRunObserver* observer) {
    std::lock_guard<std::mutex> lock(observers_lock);
    std::erase(observers, observer);
    any = !observers.empty();
}

void report_git_run(std::string_view command, double seconds) noexcept {
    if (!any)
        return;
    std::lock_guard<std::mutex> lock(observers_lock);
    for (GitRunObserver* o : observers)
        o->git_ran(command, seconds);
}

}  // namespace shipwarden
