// The file-system side of the size walk, run without the GIL: the sum of st_size over the
// regular files beneath each of a set of directories, counted the way pathlib's rglob("*")
// + is_file() + stat() counts them (see size_walk.cpp), on one thread or on a bounded pool;
// and, for a listing of the profiles, what each profile's record needs besides.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/gil.h"

namespace sitenest::walk {

// Sum of sizes with the carry kept, so that any total fits.
struct Total {
    unsigned long long low = 0, high = 0;
    void add(unsigned long long v) noexcept {
        if (__builtin_add_overflow(low, v, &low))
            ++high;
    }
    // Takes back a size that add() counted.
    void take(unsigned long long v) noexcept {
        if (__builtin_sub_overflow(low, v, &low))
            --high;
    }
};

// One tree's figure. `complete` is false when memory, or on a pool the file descriptors,
// ran out part-way through it: the total is then no answer.
struct Tree {
    Total total;
    bool complete = true;
};

// What a walk does at the top of a tree besides counting it.
enum class Top : unsigned char {
    count,
    sweep,        // first sweeps the leftovers of the top directory (a record's own measure)
    sweep_below,  // the same in each directory directly below the top (the root's total)
    profile,      // gathers a listed profile's facts (Profile) and removes nothing
};

// What the record of a listed profile needs of its directory besides the total, taken as
// the walk lists the directory. Where the walk cannot tell what the record's own steps
// would find (a link or something else put in the directory's place, a "config.json" that
// is no regular file or is too large, a listing that fails), `sure` is false and the
// record takes its own steps.
struct Profile {
    enum class File : unsigned char { absent, present };
    bool sure = false;
    bool holds_data = false;  // an entry other than a writer's leftover
    File cookies = File::absent;
    File config = File::absent;
    std::string config_bytes;  // the whole of "config.json", when present
    // Leftovers as counted: name and the size the total holds for it.
    struct Leftover {
        std::string name;
        unsigned long long size;
    };
    std::vector<Leftover> leftovers;
};

// The largest "config.json" a walker reads; a larger one the record reads itself.
inline constexpr std::size_t max_config_bytes = 16 * 1024;

// Walks the tree under each of `roots` (paths as os.scandir takes them) into `out`, in the
// same order, on up to `threads` threads, the calling thread included; that thread, which
// `released` let go of the GIL, runs the due signal handlers every so often meanwhile.
// False when a handler raised: every thread has stopped, and the exception is set in the
// calling thread for it to raise once it holds the GIL again.
bool walk_trees(frame::WithoutGil& released, std::span<const std::string> roots, unsigned threads,
                std::vector<Tree>& out, Top top = Top::count);

class Pool;
struct Run;

// The walks of one listing: profile directories handed out to up to `threads` walkers (the
// calling thread one of them while it waits) as the root's listing finds them, and the facts
// of each gathered with its total, ahead of the records that describe them as far as the
// bytes of "config.json" held allow. Every helper has stopped once the object is gone.
class ProfileWalks {
public:
    // Room for `capacity` profiles, each a directory `prefix` + name; the helpers start at once
    // when there would be one for each.
    ProfileWalks(unsigned threads, std::size_t capacity, std::string prefix);
    ~ProfileWalks();
    ProfileWalks(const ProfileWalks&) = delete;
    ProfileWalks& operator=(const ProfileWalks&) = delete;

    static constexpr std::size_t no_profile = static_cast<std::size_t>(-1);
    // A profile to walk, by its directory's name; its index, or no_profile when there is no
    // more room. It is handed out from the next publish() on.
    std::size_t add(std::string_view name);
    void publish() noexcept;

    bool done(std::size_t i) const noexcept;
    // Walks on the calling thread too until `until()` holds (asked between tasks: it may look
    // at done()); false when a signal handler raised (as walk_trees).
    bool wait_until(frame::WithoutGil& released, const std::function<bool()>& until);
    // A done profile's figure and facts.
    Tree tree(std::size_t i) const noexcept;
    Profile& facts(std::size_t i) noexcept;
    // Profile i is described: its facts go, and the walkers may go further ahead.
    void described(std::size_t i) noexcept;
    // What was taken of the `remaining` profiles may be out of date (host code ran): every
    // walker lets go of its work, and they are walked anew in that order, one ahead at first
    // and further as they are described. `ahead` false: nothing more is walked ahead. False
    // when a signal handler raised.
    bool restart(frame::WithoutGil& released, std::vector<std::size_t> remaining, bool ahead);
    // One more tree, walked now by the calling thread and the idle walkers (a record that
    // measures at its turn).
    enum class Walked { done, raised, unavailable };  // unavailable: the pool has stopped
    Walked walk_now(frame::WithoutGil& released, const std::string& root, Top top, Tree& out);

private:
    std::unique_ptr<Run[]> runs_;
    std::size_t capacity_, size_ = 0;
    std::string prefix_;
    std::unique_ptr<Pool> pool_;      // after runs_: it goes first
    std::vector<std::size_t> order_;  // since a restart, the order they are handed out in
    std::size_t limit_ = 0;           // since a restart, how many of them may be
    std::size_t described_since_ = 0;
    bool restarted_ = false, ahead_ = true;
};

}  // namespace sitenest::walk
