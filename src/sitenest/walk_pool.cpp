// The pool of walkers.
//
// The unit of work is one directory (list it whole, count its files, hand on its
// subdirectories) or a chunk of a wide one. Each walker walks depth first from a stack of
// its own and gives the older half of that stack (the directories nearest the roots, the
// larger subtrees) to a shared stack only while another walker waits for work, so that the
// lock is taken about once per such hand-over rather than once per directory, and memory
// stays what depth-first walks need: no queue of the whole tree. The trees' roots are
// handed out in order from an index that walkers advance without a lock; a walker with no
// work of its own takes handed-over work first, so that the trees begun are done first.
//
// Helpers start at once when there are at least as many roots as walkers; otherwise one by
// one while work waits (in a walker's stack, the shared stack or the roots) and nobody is
// idle, as the walk shows a millisecond's work for each, so that a small tree is walked
// without starting any thread.
#include "walk_pool.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <type_traits>

namespace sitenest::walk {
namespace {

// How often the calling thread runs the due signal handlers. Taking the GIL back can wait a
// switch interval (5 ms) for a busy Python thread to let go of it, so not much more often.
constexpr auto signal_interval = std::chrono::milliseconds(100);
// Walking done, summed over the walkers, before the first helper may start, and before each
// next one: a thread costs some 50 us to start, so a helper starts only once the walk has
// shown a millisecond's work for it. Counted in time, not entries, so that slow file
// systems get their helpers as soon.
constexpr auto solo_work = std::chrono::milliseconds(2);
constexpr auto work_per_helper = std::chrono::milliseconds(1);

// The calling thread: it leaves once `until` holds, and wakes every signal_interval while
// idle to run the signal handlers.
struct Calling {
    const std::function<bool()>& until_fn;
    bool until() const { return until_fn(); }
};

// A helper: it never leaves before the pool stops, and sleeps while there is no work.
struct Helping {
    bool until() const noexcept { return false; }
};

}  // namespace

// ---- runs ----

void Run::set(std::string path, Top how) {
    strip = path == "." ? 2 : 0;  // rglob drops the "./" of that root
    if (!path.ends_with('/'))
        path.push_back('/');
    root = std::move(path);
    top = how;
}

void Run::add(const Total& t) noexcept {
    const unsigned long long before = low.fetch_add(t.low, std::memory_order_relaxed);
    const unsigned long long carry = before + t.low < before ? 1 : 0;
    if (t.high + carry != 0)
        high.fetch_add(t.high + carry, std::memory_order_relaxed);
}

Tree Run::result() const noexcept {
    return {{low.load(std::memory_order_relaxed), high.load(std::memory_order_relaxed)},
            !failed.load(std::memory_order_relaxed)};
}

void Run::reset() noexcept {
    low.store(0, std::memory_order_relaxed);
    high.store(0, std::memory_order_relaxed);
    failed.store(false, std::memory_order_relaxed);
    pending.store(0, std::memory_order_relaxed);
    done.store(false, std::memory_order_relaxed);
    facts = Profile();
}

// ---- a walker ----

void Walker::push(Task&& t) noexcept {
    Run& run = *t.run;
    run.pending.fetch_add(1, std::memory_order_relaxed);
    try {
        mine_.push_back(std::move(t));
    } catch (const std::bad_alloc&) {
        pool_.fail(run);
        pool_.finished(run);
    }
}

bool Walker::poll() noexcept {
    return pool_.poll(*this, unpublished_);
}

bool Pool::poll(Walker& w, Clock::duration& unpublished) noexcept {
    const Clock::time_point now = Clock::now();
    unpublished += now - w.since_;
    w.since_ = now;
    if (unpublished >= work_per_helper / 4) {
        work_.fetch_add(unpublished.count(), std::memory_order_relaxed);
        unpublished = {};
    }
    if (w.mine_.size() > 1 && hungry_.load(std::memory_order_relaxed) != 0)
        share(w.mine_, false);
    else if (may_grow(w))
        grow(1);
    if (dropped())
        return true;
    return w.calling && released_ != nullptr && now - last_signals_ >= signal_interval &&
           interrupted(*released_);
}

// ---- the pool ----

Pool::Pool(std::span<Run> runs, unsigned threads) : Pool(runs, threads, runs.size()) {}

Pool::Pool(std::span<Run> runs, unsigned threads, std::size_t published)
    : runs_(runs), published_(published), limit_(runs.size()), threads_(std::max(threads, 1U)) {}

void Pool::publish(std::size_t n) noexcept {
    published_.store(n);  // before the look at hungry_ (see take)
    if (hungry_.load() != 0) {
        std::lock_guard lock(m_);
        work_cv_.notify_all();
    }
}

Pool::~Pool() {
    {
        std::lock_guard lock(m_);
        stop_.store(true);
        work_cv_.notify_all();
    }
    group_.join();
}

void Pool::set_limit(std::size_t limit) noexcept {
    limit_.store(limit);
    if (hungry_.load() != 0 && next_.load() < std::min(limit, positions())) {
        std::lock_guard lock(m_);
        work_cv_.notify_all();
    }
}

bool Pool::dropped() const noexcept {
    return stop_.load(std::memory_order_relaxed) || draining_.load(std::memory_order_relaxed);
}

bool Pool::can_hand_out() const noexcept {
    return next_.load() < std::min(limit_.load(), positions()) && held_.load() < held_bound;
}

void Pool::release(const Profile& facts) noexcept {
    const std::size_t bytes = facts.config_bytes.size();
    if (bytes == 0)
        return;
    const std::size_t before = held_.fetch_sub(bytes);
    if (before >= held_bound && before - bytes < held_bound && hungry_.load() != 0) {
        std::lock_guard lock(m_);
        work_cv_.notify_all();
    }
}

// The next run, to a walker already counted busy.
bool Pool::hand_out(Task& out) noexcept {
    std::size_t i = next_.load();
    while (i < std::min(limit_.load(), positions()) &&
           held_.load(std::memory_order_relaxed) < held_bound) {
        if (!next_.compare_exchange_weak(i, i + 1))
            continue;
        Run& run = at(i);
        run.pending.store(1, std::memory_order_relaxed);
        try {
            out = Task{&run, run.root, {}, 0, 0, run.top};
        } catch (const std::bad_alloc&) {
            fail(run);
            finished(run);
            return false;
        }
        return true;
    }
    return false;
}

void Pool::leave() noexcept {
    if (busy_.fetch_sub(1) == 1 && draining_.load()) {
        std::lock_guard lock(m_);
        work_cv_.notify_all();
    }
}

void Pool::finished(Run& run) noexcept {
    if (run.pending.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    run.done.store(true);
    if (awaiting_.load()) {
        std::lock_guard lock(m_);
        work_cv_.notify_all();
    }
}

bool Pool::interrupted(frame::WithoutGil& released) noexcept {
    last_signals_ = Clock::now();
    if (!released.signal_raised())
        return false;
    raised_ = true;
    std::lock_guard lock(m_);
    stop_.store(true);
    work_cv_.notify_all();
    return true;
}

// Takes work for `w`: handed-over work first, then the next run. False when the walker is to
// leave: the pool stopped, or (the calling thread) `until` holds or a handler raised.
template <class Role>
bool Pool::take(Walker& w, Task& out, Role& role) noexcept {
    for (;;) {
        if (stop_.load() || role.until())
            return false;
        if (!draining_.load()) {
            if (shared_count_.load() != 0) {
                std::lock_guard lock(m_);
                if (!draining_.load() && !shared_.empty()) {
                    out = std::move(shared_.back());
                    shared_.pop_back();
                    shared_count_.store(shared_.size());
                    busy_.fetch_add(1);
                    return true;
                }
            }
            busy_.fetch_add(1);
            if (!draining_.load() && hand_out(out))
                return true;
            leave();
        }
        std::unique_lock lock(m_);
        if (stop_.load())
            return false;
        // Hungry before the look at the work: whoever adds work after that look sees it and
        // wakes us (under the lock, which we hold until we wait).
        hungry_.fetch_add(1);
        if (!draining_.load() && (!shared_.empty() || can_hand_out())) {
            hungry_.fetch_sub(1);
            continue;
        }
        if constexpr (std::is_same_v<Role, Calling>) {
            // Idle, the calling thread still wakes for the run it waits for and to run the
            // signal handlers. (awaiting_ before the look at the runs, and their `done`
            // before the look at awaiting_: one of the two sees the other.)
            awaiting_.store(true);
            const bool ready = role.until();
            if (!ready)
                work_cv_.wait_for(lock, signal_interval);
            awaiting_.store(false);
            hungry_.fetch_sub(1);
            if (ready)
                return false;
            lock.unlock();
            if (Clock::now() - last_signals_ >= signal_interval && interrupted(*released_))
                return false;
        } else {
            (void)w;
            work_cv_.wait(lock);
            hungry_.fetch_sub(1);
        }
    }
}

template <class Role>
void Pool::work(Role& role) noexcept {
    Walker w(*this);
    w.calling = std::is_same_v<Role, Calling>;
    for (;;) {
        Task task;
        if (!take(w, task, role))
            return;
        w.started_task();  // time spent waiting is no work
        std::vector<Task>& mine = w.stack();
        for (;;) {
            if (!scan(w, task, split()) || mine.empty())
                break;
            if (role.until()) {
                // The rest to the others: the calling thread has records to make.
                share(mine, true);
                break;
            }
            if (w.poll())
                break;
            task = std::move(mine.back());
            mine.pop_back();
        }
        mine.clear();  // empty unless dropped
        leave();
    }
}

void Pool::help() noexcept {
    Helping role;
    work(role);
}

bool Pool::walk(frame::WithoutGil& released, const std::function<bool()>& until) {
    if (stop_.load())
        return !raised_;
    released_ = &released;
    start();
    Calling role{until};
    work(role);
    released_ = nullptr;
    return !raised_;
}

void Pool::start() noexcept {
    // Enough roots for every walker: all of them at once.
    const std::size_t end = std::min(limit_.load(), positions());
    const std::size_t ahead = end - std::min(next_.load(), end);
    if (ahead >= threads_.load() && started_.load() < threads_.load())
        grow(threads_.load());
}

bool Pool::may_grow(const Walker& w) const noexcept {
    const unsigned started = started_.load(std::memory_order_relaxed);
    if (started >= threads_.load(std::memory_order_relaxed) ||
        hungry_.load(std::memory_order_relaxed) != 0)
        return false;
    if (w.mine_.size() <= 1 && shared_count_.load(std::memory_order_relaxed) == 0 &&
        !can_hand_out())
        return false;  // no work waits for another walker
    const Clock::duration due = solo_work + (started - 1) * work_per_helper;
    return work_.load(std::memory_order_relaxed) >= due.count();
}

// Starts up to `at_most` more helpers, while the walk goes on; a system that gives no more
// threads leaves the pool as it is.
void Pool::grow(unsigned at_most) noexcept {
    std::lock_guard lock(m_);
    const unsigned started = started_.load();
    const unsigned limit = threads_.load();
    if (stop_.load() || started >= limit)
        return;
    const unsigned n = std::min(at_most, limit - started);
    const std::size_t got = group_.start(n, [this](std::size_t) { help(); });
    started_.fetch_add(static_cast<unsigned>(got));
    if (got < n)
        threads_.store(started_.load());
}

// Moves the older half of `mine` (or all of it) to the shared stack and wakes the waiting
// walkers; out of memory, the work simply stays with this walker.
void Pool::share(std::vector<Task>& mine, bool all) noexcept {
    std::lock_guard lock(m_);
    const auto end = all ? mine.end() : mine.begin() + static_cast<std::ptrdiff_t>(mine.size() / 2);
    try {
        shared_.insert(shared_.end(), std::make_move_iterator(mine.begin()),
                       std::make_move_iterator(end));
    } catch (const std::bad_alloc&) {
        return;
    }
    mine.erase(mine.begin(), end);
    shared_count_.store(shared_.size());
    work_cv_.notify_all();
}

bool Pool::drain(frame::WithoutGil& released, std::span<const std::size_t> order,
                 std::size_t limit) {
    {
        std::lock_guard lock(m_);
        draining_.store(true);
        shared_.clear();
        shared_count_.store(0);
    }
    {
        std::unique_lock lock(m_);
        while (busy_.load() != 0 && !stop_.load()) {
            if (work_cv_.wait_for(lock, signal_interval) == std::cv_status::no_timeout)
                continue;
            lock.unlock();
            if (interrupted(released))
                return false;
            lock.lock();
        }
    }
    for (std::size_t i : order) {
        held_.fetch_sub(runs_[i].facts.config_bytes.size(), std::memory_order_relaxed);
        runs_[i].reset();
    }
    order_ = order.data();
    order_count_ = order.size();
    next_.store(0);
    limit_.store(limit);
    std::lock_guard lock(m_);
    draining_.store(false);
    work_cv_.notify_all();
    return true;
}

Run& Pool::extra(std::string root, Top top) {
    Run& run = extras_.emplace_back();
    run.set(std::move(root), top);
    run.pending.store(1, std::memory_order_relaxed);
    std::lock_guard lock(m_);
    shared_.push_back(Task{&run, run.root, {}, 0, 0, top});
    shared_count_.store(shared_.size());
    work_cv_.notify_all();
    return run;
}

}  // namespace sitenest::walk
