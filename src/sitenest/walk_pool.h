// The inside of the size walk: the trees being walked, the work a walker does, and the
// pool of walkers that share it (walk_pool.cpp); what one task does to a directory is in
// dir_scan.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dir_walk.h"
#include "frame/gil.h"
#include "frame/posix_handles.h"
#include "frame/threads.h"

namespace sitenest::walk {

using Clock = std::chrono::steady_clock;

// One tree's walk: its root, its running total, and how many of its tasks are not done.
struct Run {
    std::string root;       // ends in "/"
    std::size_t strip = 0;  // rglob drops the "./" of the root "."
    Top top = Top::count;
    std::atomic<unsigned long long> low{0}, high{0};
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> pending{0};
    std::atomic<bool> done{false};
    Profile facts;  // Top::profile: written by the walker of the top task, read once done

    void set(std::string path, Top how);
    void add(const Total& t) noexcept;
    Tree result() const noexcept;
    void reset() noexcept;  // to be walked anew; no task of it is left
};

// One directory's entries: the names back to back in one buffer, each ended by its NUL, so
// that listing a directory allocates nothing once the buffers have grown; `raw` takes what
// the kernel lists, a batch at a time (only a walker's own listing has it).
struct Listing {
    struct Entry {
        std::size_t offset, length;
        unsigned char type;  // d_type; `handled` once the top task has dealt with it
    };
    static constexpr unsigned char handled = 0xff;
    static constexpr std::size_t raw_size = 32 * 1024;
    std::string names;
    std::vector<Entry> entries;
    std::unique_ptr<char[]> raw;
    const char* name(const Entry& e) const { return names.data() + e.offset; }
};

// A wide directory, listed once and then counted in chunks by whichever walkers take them;
// it stays open until its last chunk is done.
struct Batch {
    frame::Fd handle;
    Listing listing;
    std::string dir;
    std::atomic<std::size_t> holders{1};
};

// A chunk's hold on its batch; the last one lets go of it. (Not std::shared_ptr, whose
// type information would be exported from the module.)
class BatchRef {
public:
    BatchRef() noexcept = default;
    explicit BatchRef(Batch* b) noexcept : b_(b) {}  // takes over the first hold
    BatchRef(const BatchRef& o) noexcept : b_(o.b_) {
        if (b_)
            b_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    BatchRef(BatchRef&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    BatchRef& operator=(BatchRef o) noexcept {
        std::swap(b_, o.b_);
        return *this;
    }
    ~BatchRef() {
        if (b_ && b_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete b_;
    }
    const Batch* get() const noexcept { return b_; }
    const Batch* operator->() const noexcept { return b_; }

private:
    Batch* b_ = nullptr;
};

// Work for a walker: a directory to list (its path, ending in "/"), or a chunk of a wide
// directory already listed (entries [begin, end) of `batch`); either within `run`. `top`
// says what the task does first (see Top); only a tree's top task and, below a root whose
// profiles are swept, their directories do more than count.
struct Task {
    Run* run = nullptr;
    std::string dir;
    BatchRef batch;
    std::size_t begin = 0, end = 0;
    Top top = Top::count;
};

class Pool;

// One thread's walking: its depth-first stack, its buffers, its share of the polling.
class Walker {
public:
    explicit Walker(Pool& pool) noexcept : pool_(pool) {}

    // A subdirectory or chunk found by the current task, in the same tree.
    void push(Task&& t) noexcept;
    // Every so many entries: hand work over, grow the pool, run the signal handlers (the
    // calling thread); true when the walk is to be dropped (stopped, drained, interrupted).
    bool poll() noexcept;
    // Counted entries since the last poll; poll() when due.
    bool tick() noexcept {
        if (++ticks_ < poll_entries)
            return false;
        ticks_ = 0;
        return poll();
    }

    Pool& pool() noexcept { return pool_; }
    Listing& listing() noexcept { return listing_; }
    std::vector<Task>& stack() noexcept { return mine_; }
    void started_task() noexcept { since_ = Clock::now(); }
    // Whether this walker runs the signal handlers (the calling thread) and has been asked to.
    bool calling = false;

    // Entries between two polls: a look at the clock, at the stop flag and at the walkers
    // waiting for work.
    static constexpr unsigned poll_entries = 32;

private:
    friend class Pool;
    Pool& pool_;
    Listing listing_;
    std::vector<Task> mine_;
    unsigned ticks_ = 0;
    Clock::time_point since_ = Clock::now();
    Clock::duration unpublished_{};
};

// Does one task (scan.cpp): lists the directory and counts its entries, or counts one
// chunk; with `split` (on a pool), a wide directory's entries past the first chunk become
// tasks of their own. False when poll() dropped the walk. Out of memory, or out of file
// descriptors on a pool (where several directories are open at once, unlike on the Python
// route), the tree is marked failed and the walk goes on with the others.
bool scan(Walker& w, Task& task, bool split);

// The walkers of one walk and the work they share: the runs handed out in order from an
// index (no lock), a shared stack of handed-over work, and the helpers that are started as
// the work shows there is enough for them. The calling thread walks in walk(); it is the one
// that runs the signal handlers.
class Pool {
public:
    // `runs` stay the caller's and outlive the pool; `threads` counts the calling thread.
    // They are handed out in their order, as far as `published` of them (all, unless given).
    Pool(std::span<Run> runs, unsigned threads);
    Pool(std::span<Run> runs, unsigned threads, std::size_t published);
    // More of the runs may be handed out: the first `n`.
    void publish(std::size_t n) noexcept;
    ~Pool();  // stops and joins every helper
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Runs below `limit` may be handed out (all of them unless set).
    void set_limit(std::size_t limit) noexcept;
    // Starts every helper now when there are runs to hand out to all the walkers (else they
    // start as the walk shows work for them); start_all() whatever there is.
    void start() noexcept;
    void start_all() noexcept { grow(threads_.load()); }
    // The bytes of "config.json" that the facts of runs hold: while they pass a bound, no run
    // is handed out (hold by the walker that read them, release once the run is described).
    void hold(std::size_t bytes) noexcept { held_.fetch_add(bytes, std::memory_order_relaxed); }
    void release(const Profile& facts) noexcept;
    static constexpr std::size_t held_bound = 1 << 20;
    // Walks on the calling thread until `until()` holds, which is asked between tasks and
    // while idle; false when a signal handler raised (every walker is then stopped for good).
    bool walk(frame::WithoutGil& released, const std::function<bool()>& until);
    // Every walker drops its work; once none holds any, the runs of `order` (which stays the
    // caller's) are reset and handed out again in that order, the first `limit` of them so
    // far. False when a handler raised meanwhile.
    bool drain(frame::WithoutGil& released, std::span<const std::size_t> order, std::size_t limit);
    // A tree walked before the runs not yet handed out; it lives as long as the pool.
    Run& extra(std::string root, Top top);
    bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }

    // For the walkers.
    bool split() const noexcept { return threads_.load(std::memory_order_relaxed) > 1; }
    void finished(Run& run) noexcept;  // one task of `run` is done
    void fail(Run& run) noexcept { run.failed.store(true, std::memory_order_relaxed); }
    bool dropped() const noexcept;
    bool poll(Walker& w, Clock::duration& unpublished) noexcept;

private:
    template <class Role>
    void work(Role& role) noexcept;
    template <class Role>
    bool take(Walker& w, Task& out, Role& role) noexcept;
    bool hand_out(Task& out) noexcept;
    bool can_hand_out() const noexcept;
    void leave() noexcept;
    void help() noexcept;
    bool may_grow(const Walker& w) const noexcept;
    void grow(unsigned at_most) noexcept;
    void share(std::vector<Task>& mine, bool all) noexcept;
    bool interrupted(frame::WithoutGil& released) noexcept;

    // How many runs may be handed out in all, and the one at a position of that order.
    std::size_t positions() const noexcept {
        return order_ != nullptr ? order_count_ : published_.load();
    }
    Run& at(std::size_t position) const noexcept {
        return runs_[order_ != nullptr ? order_[position] : position];
    }

    std::span<Run> runs_;
    std::atomic<std::size_t> published_;
    // Set while no walker holds work (drain): the order of the runs handed out from then on.
    const std::size_t* order_ = nullptr;
    std::size_t order_count_ = 0;
    std::deque<Run> extras_;
    std::mutex m_;
    std::condition_variable work_cv_;
    std::vector<Task> shared_;
    std::atomic<std::size_t> shared_count_{0};
    std::atomic<std::size_t> next_{0}, limit_;
    std::atomic<std::size_t> held_{0};
    std::atomic<unsigned> threads_;      // at most, the calling thread included
    std::atomic<unsigned> started_{1};   // the calling thread
    std::atomic<Clock::rep> work_{0};    // time spent walking, summed over the walkers
    std::atomic<unsigned> busy_{0};      // walkers holding work
    std::atomic<unsigned> hungry_{0};    // walkers waiting for work
    std::atomic<bool> awaiting_{false};  // the calling thread waits for a run to be done
    std::atomic<bool> draining_{false}, stop_{false};
    Clock::time_point last_signals_ = Clock::now();  // the calling thread's, as released_
    bool raised_ = false;
    frame::WithoutGil* released_ = nullptr;  // while the calling thread walks
    frame::ThreadGroup group_;               // last: its threads end before the rest goes
};

}  // namespace sitenest::walk
