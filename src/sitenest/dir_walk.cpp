// Directory walking without the GIL, on the calling thread and on helper threads.
//
// The unit of work is one directory (list it whole, count its files, hand on its
// subdirectories) or a chunk of a wide one. Each walker walks depth first from a stack of
// its own and gives the older half of that stack (the directories nearest the roots, the
// larger subtrees) to a shared stack only while another walker waits for work, so that the
// lock is taken about once per such hand-over rather than once per directory, and memory
// stays what depth-first walks need: no queue of the whole tree. The calling thread walks
// from the start; helpers start one by one as the walk shows work for them, so a small
// tree is walked without starting any thread.
#include "dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "frame/threads.h"

namespace sitenest::walk {
namespace {

constexpr std::size_t path_max = PATH_MAX;  // counts the terminating NUL
using Clock = std::chrono::steady_clock;
// Entries between two polls of a walker: a look at the clock, at the stop flag and at the
// walkers waiting for work.
constexpr unsigned poll_entries = 32;
// How often the calling thread runs the due signal handlers. Taking the GIL back can wait a
// switch interval (5 ms) for a busy Python thread to let go of it, so not much more often.
constexpr auto signal_interval = std::chrono::milliseconds(100);
// Walking done, summed over the walkers, before the first helper may start, and before each
// next one: a thread costs some 50 us to start, so a helper starts only once the walk has
// shown a millisecond's work for it. Counted in time, not entries, so that slow file
// systems get their helpers as soon.
constexpr auto solo_work = std::chrono::milliseconds(2);
constexpr auto work_per_helper = std::chrono::milliseconds(1);
// Entries of a wide directory that one walker counts at a time on a pool.
constexpr std::size_t chunk_entries = 256;

struct DirCloser {
    void operator()(DIR* d) const noexcept { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// One directory's entries: the names back to back in one buffer, each ended by its NUL, so
// that listing a directory allocates nothing once the buffers have grown.
struct Listing {
    struct Entry {
        std::size_t offset, length;
        unsigned char type;
    };
    std::string names;
    std::vector<Entry> entries;
    const char* name(const Entry& e) const { return names.data() + e.offset; }
};

// All entries of one directory, or false when the listing fails at any point (the Python
// route loses the whole listing then).
bool list_dir(DIR* d, Listing& out) {
    out.names.clear();
    out.entries.clear();
    for (;;) {
        errno = 0;
        const dirent* e = readdir(d);
        if (e == nullptr)
            return errno == 0;
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
            continue;
        const std::size_t length = strlen(n);
        out.entries.push_back({out.names.size(), length, e->d_type});
        out.names.append(n, length + 1);
    }
}

// A wide directory, listed once and then counted in chunks by whichever walkers take them;
// it stays open until its last chunk is done.
struct Batch {
    DirHandle handle;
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
// directory already listed (entries [begin, end) of `batch`); either within tree `tree`.
struct Task {
    std::size_t tree = 0;
    std::string dir;
    BatchRef batch;
    std::size_t begin = 0, end = 0;

    static Task listing(std::size_t tree, std::string dir) {
        return {tree, std::move(dir), {}, 0, 0};
    }
};

// What the walkers of one call share: the trees' roots and their running totals.
class Trees {
public:
    explicit Trees(std::span<const std::string> roots)
        : strip_(roots.size()), slots_(std::make_unique<Slot[]>(roots.size())) {
        for (std::size_t i = 0; i < roots.size(); ++i)
            strip_[i] = roots[i] == "." ? 2 : 0;  // rglob drops the "./" of that root
    }

    // The tasks that start the walk, the first tree on top.
    static std::vector<Task> start(std::span<const std::string> roots) {
        std::vector<Task> tasks;
        tasks.reserve(roots.size());
        for (std::size_t i = roots.size(); i-- > 0;)
            tasks.push_back(Task::listing(i, roots[i].ends_with('/') ? roots[i] : roots[i] + "/"));
        return tasks;
    }

    std::size_t strip(std::size_t tree) const noexcept { return strip_[tree]; }

    void add(std::size_t tree, const Total& t) noexcept {
        Slot& s = slots_[tree];
        const unsigned long long before = s.low.fetch_add(t.low, std::memory_order_relaxed);
        const unsigned long long carry = before + t.low < before ? 1 : 0;
        if (t.high + carry != 0)
            s.high.fetch_add(t.high + carry, std::memory_order_relaxed);
    }
    void fail(std::size_t tree) noexcept { slots_[tree].failed.store(true); }

    void results(std::vector<Tree>& out) const {
        out.resize(strip_.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = {{slots_[i].low.load(), slots_[i].high.load()}, !slots_[i].failed.load()};
    }

private:
    struct Slot {
        std::atomic<unsigned long long> low{0}, high{0};
        std::atomic<bool> failed{false};
    };
    std::vector<std::size_t> strip_;
    std::unique_ptr<Slot[]> slots_;
};

// Counts the regular files among entries [begin, end) of the listed directory `dir` (open
// as `dfd`); each subdirectory goes to push(Task&&). Every poll_entries entries, poll() may
// end the walk: then false.
template <class Push, class Poll>
bool count(const std::string& dir, int dfd, const Listing& listing, std::size_t begin,
           std::size_t end, std::size_t tree, std::size_t strip, Total& total, unsigned& ticks,
           Push& push, Poll& poll) {
    for (std::size_t i = begin; i < end; ++i) {
        if (++ticks == poll_entries) {
            ticks = 0;
            if (poll())
                return false;
        }
        const Listing::Entry& e = listing.entries[i];
        const char* name = listing.name(e);
        const std::size_t full = dir.size() + e.length;  // "<dir>/<name>"
        unsigned char type = e.type;
        struct stat st;
        if (type == DT_UNKNOWN) {
            // is_dir(follow_symlinks=False) falls back to lstat of the entry's path; when
            // that fails the entry is still tried as a file.
            const bool dir_entry = full < path_max &&
                                   fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                   S_ISDIR(st.st_mode);
            type = dir_entry ? DT_DIR : DT_LNK;
        }
        if (type == DT_DIR) {
            std::string sub;
            sub.reserve(full + 1);
            sub.append(dir).append(name, e.length).push_back('/');
            push(Task::listing(tree, std::move(sub)));
            continue;
        }
        // Fifos, sockets and devices are not regular files, and no link to follow.
        if (type != DT_REG && type != DT_LNK)
            continue;
        if (full - strip >= path_max || fstatat(dfd, name, &st, 0) != 0)
            continue;
        if (S_ISREG(st.st_mode))
            total.add(static_cast<unsigned long long>(st.st_size));
    }
    return true;
}

// Does one task: lists the directory and counts its entries, or counts one chunk. With
// `split` (on a pool), a wide directory's entries past the first chunk become tasks of
// their own. False when poll() ended the walk. Out of memory, or out of file descriptors
// on a pool (where several directories are open at once, unlike on the Python route), the
// tree is marked failed and the walk goes on with the others.
template <class Push, class Poll>
bool scan(Trees& trees, Task& task, Listing& listing, bool split, unsigned& ticks, Push& push,
          Poll& poll) {
    const std::size_t tree = task.tree, strip = trees.strip(tree);
    Total total;
    bool go_on = true;
    try {
        if (const Batch* b = task.batch.get()) {
            go_on = count(b->dir, dirfd(b->handle.get()), b->listing, task.begin, task.end, tree,
                          strip, total, ticks, push, poll);
        } else {
            // opendir, as os.scandir opens a directory: an open and an fstat, nothing more.
            DirHandle d(opendir(task.dir.c_str()));
            if (!d && split && (errno == EMFILE || errno == ENFILE))
                trees.fail(tree);
            if (!d || !list_dir(d.get(), listing))
                return true;
            const std::size_t n = listing.entries.size();
            if (split && n > chunk_entries) {
                BatchRef batch(new Batch{std::move(d), std::move(listing), std::move(task.dir)});
                listing = Listing();
                for (std::size_t first = chunk_entries; first < n; first += chunk_entries)
                    push(Task{tree, {}, batch, first, std::min(n, first + chunk_entries)});
                go_on = count(batch->dir, dirfd(batch->handle.get()), batch->listing, 0,
                              chunk_entries, tree, strip, total, ticks, push, poll);
            } else {
                go_on = count(task.dir, dirfd(d.get()), listing, 0, n, tree, strip, total, ticks,
                              push, poll);
            }
        }
    } catch (const std::bad_alloc&) {
        trees.fail(tree);
    }
    if (go_on)
        trees.add(tree, total);
    return go_on;
}

// The walk: a stack of work handed over between walkers, and the count of walkers that hold
// work of their own. The calling thread walks from the start and is the only one that runs
// signal handlers; helpers join while the walk shows work to spare.
class Pool {
public:
    Pool(Trees& trees, std::vector<Task> work, unsigned threads)
        : trees_(trees), shared_(std::move(work)), threads_(std::max(threads, 1U)) {}

    // Walks everything on the calling thread and the helpers it grows; every thread has ended
    // when it returns. False when a signal handler raised.
    bool run(frame::WithoutGil& released) {
        Clock::time_point last = Clock::now();
        // Runs the due handlers at most every signal_interval; a raise stops every walker.
        const auto handlers = [&](Clock::time_point now) {
            if (now - last < signal_interval)
                return false;
            last = now;
            if (!released.signal_raised())
                return false;
            std::lock_guard lock(m_);
            interrupted_ = true;
            stop_.store(true);
            work_cv_.notify_all();
            return true;
        };
        work(handlers, [&](std::unique_lock<std::mutex>& lock) {
            // Idle, the calling thread still wakes to run signal handlers.
            if (work_cv_.wait_for(lock, signal_interval) == std::cv_status::no_timeout)
                return;
            lock.unlock();
            handlers(Clock::now());
            lock.lock();
        });
        {
            std::lock_guard lock(m_);
            stop_.store(true);  // no more helpers from here on
        }
        group_.join();
        return !interrupted_;
    }

private:
    // One walker's loop: take work from the shared stack and walk it depth first from a stack
    // of its own. At every poll, hand the older half of that stack over while another walker
    // waits for work, or start a helper while none does; `stop(now)` may then end the walk.
    // `idle` waits for work.
    template <class Stop, class Idle>
    void work(Stop&& stop, Idle&& idle) noexcept {
        Listing listing;
        std::vector<Task> mine;
        unsigned ticks = 0;
        const bool split = threads_.load() > 1;
        Clock::time_point since = Clock::now();
        Clock::duration unpublished{};
        const auto stopped = [&] { return stop_.load(std::memory_order_relaxed); };
        const auto poll = [&] {
            const Clock::time_point now = Clock::now();
            unpublished += now - since;
            since = now;
            if (unpublished >= work_per_helper / 4) {
                work_.fetch_add(unpublished.count(), std::memory_order_relaxed);
                unpublished = {};
            }
            if (mine.size() > 1) {
                if (hungry_.load(std::memory_order_relaxed) != 0)
                    share(mine);
                else if (may_grow())
                    grow();
            }
            return stopped() || stop(now);
        };
        const auto push = [&](Task&& t) {
            try {
                mine.push_back(std::move(t));
            } catch (const std::bad_alloc&) {
                trees_.fail(t.tree);
            }
        };
        for (;;) {
            Task task;
            {
                std::unique_lock lock(m_);
                while (shared_.empty() && !finished_ && !stopped()) {
                    if (busy_ == 0) {
                        // Nothing shared and nobody left who could share: the walk is done.
                        finished_ = true;
                        work_cv_.notify_all();
                        break;
                    }
                    hungry_.store(++idle_, std::memory_order_relaxed);
                    idle(lock);
                    hungry_.store(--idle_, std::memory_order_relaxed);
                }
                if (finished_ || stopped())
                    return;
                task = std::move(shared_.back());
                shared_.pop_back();
                ++busy_;
            }
            since = Clock::now();  // time spent waiting is no work
            for (;;) {
                if (!scan(trees_, task, listing, split, ticks, push, poll) || mine.empty() ||
                    poll())
                    break;
                task = std::move(mine.back());
                mine.pop_back();
            }
            mine.clear();  // empty unless stopped
            std::lock_guard lock(m_);
            --busy_;
        }
    }

    // A helper: runs no signal handler, and sleeps until there is work or the walk ends.
    void help() noexcept {
        work([](Clock::time_point) { return false; },
             [&](std::unique_lock<std::mutex>& lock) { work_cv_.wait(lock); });
    }

    bool may_grow() const noexcept {
        const unsigned started = started_.load(std::memory_order_relaxed);
        const Clock::duration due = solo_work + (started - 1) * work_per_helper;
        return started < threads_.load(std::memory_order_relaxed) &&
               work_.load(std::memory_order_relaxed) >= due.count();
    }

    // Starts one more helper, while the walk goes on; a system that gives no more threads
    // leaves the pool as it is.
    void grow() noexcept {
        std::lock_guard lock(m_);
        if (finished_ || stop_.load() || !may_grow())
            return;
        if (group_.start(1, [this](std::size_t) { help(); }) == 1)
            started_.fetch_add(1, std::memory_order_relaxed);
        else
            threads_.store(started_.load());
    }

    // Moves the older half of `mine` to the shared stack and wakes the waiting walkers; out
    // of memory, the work simply stays with this walker.
    void share(std::vector<Task>& mine) noexcept {
        std::lock_guard lock(m_);
        const auto half = mine.begin() + static_cast<std::ptrdiff_t>(mine.size() / 2);
        try {
            shared_.insert(shared_.end(), std::make_move_iterator(mine.begin()),
                           std::make_move_iterator(half));
        } catch (const std::bad_alloc&) {
            return;
        }
        mine.erase(mine.begin(), half);
        work_cv_.notify_all();
    }

    Trees& trees_;
    std::mutex m_;
    std::condition_variable work_cv_;
    std::vector<Task> shared_;
    std::atomic<unsigned> threads_;     // at most, the calling thread included
    std::atomic<unsigned> started_{1};  // the calling thread
    std::atomic<Clock::rep> work_{0};   // time spent walking, summed over the walkers
    unsigned busy_ = 0, idle_ = 0;
    bool finished_ = false, interrupted_ = false;
    std::atomic<bool> stop_{false};
    // idle_, readable without the lock: a walker shares only while someone waits.
    std::atomic<unsigned> hungry_{0};
    frame::ThreadGroup group_;  // last: its threads end before the rest goes
};

}  // namespace

bool walk_trees(frame::WithoutGil& released, std::span<const std::string> roots, unsigned threads,
                std::vector<Tree>& out) {
    Trees trees(roots);
    Pool pool(trees, Trees::start(roots), threads);
    if (!pool.run(released))
        return false;
    trees.results(out);
    return true;
}

}  // namespace sitenest::walk
