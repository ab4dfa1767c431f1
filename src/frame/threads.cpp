// ThreadGroup: starting threads with the asynchronous signals blocked.
#include "threads.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <system_error>

namespace frame {

std::size_t ThreadGroup::start(std::size_t n,
                               const std::function<void(std::size_t)>& body) noexcept {
    sigset_t blocked, previous;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
        sigdelset(&blocked, fault);
    // A new thread inherits the mask of the one that creates it.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const std::size_t first = threads_.size();
    try {
        threads_.reserve(first + n);
        for (std::size_t i = 0; i < n; ++i)
            threads_.emplace_back(body, i);
    } catch (const std::exception&) {
        // Out of threads or memory: the work is shared among those that did start.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return threads_.size() - first;
}

void ThreadGroup::join() noexcept {
    for (std::thread& t : threads_)
        t.join();
    threads_.clear();
}

}  // namespace frame
