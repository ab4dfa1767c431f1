// Threads for work done without the GIL. They start with the asynchronous signals blocked,
// so that the kernel hands every such signal to a thread of the interpreter, which runs its
// handlers on the main thread; faults (SIGSEGV and the like) stay unblocked, as they must.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace frame {

class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { join(); }

    // Starts up to `n` threads, the i-th running body(i); returns how many the system gave.
    // Nothing of Python may be touched by `body`.
    std::size_t start(std::size_t n, const std::function<void(std::size_t)>& body) noexcept;

    // Waits for every thread started; the group is empty afterwards.
    void join() noexcept;

private:
    std::vector<std::thread> threads_;
};

}  // namespace frame
