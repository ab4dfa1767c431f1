// The file-system side of the size walk, run without the GIL: the sum of st_size over the
// regular files beneath each of a set of directories, counted the way pathlib's rglob("*")
// + is_file() + stat() counts them (see size_walk.cpp), on one thread or on a bounded pool.
#pragma once

#include <span>
#include <string>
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
};

// One tree's figure. `complete` is false when memory, or on a pool the file descriptors,
// ran out part-way through it: the total is then no answer.
struct Tree {
    Total total;
    bool complete = true;
};

// Walks the tree under each of `roots` (paths as os.scandir takes them) into `out`, in the
// same order, on up to `threads` threads, the calling thread included; that thread, which
// `released` let go of the GIL, runs the due signal handlers every so often meanwhile.
// False when a handler raised: every thread has stopped, and the exception is set in the
// calling thread for it to raise once it holds the GIL again.
bool walk_trees(frame::WithoutGil& released, std::span<const std::string> roots, unsigned threads,
                std::vector<Tree>& out);

}  // namespace sitenest::walk
