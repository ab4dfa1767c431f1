// The size walks of one listing of the profiles. A listing reads the thread setting once, at
// its start, and, where every profile would be measured by the native walk, measures all
// profile directories at once on the pool before it describes them one by one; each
// record's get_size_mb then takes its directory's figure at the point where it would have
// walked, after the same checks and audit events, and walks as usual wherever no figure
// was measured ahead for exactly its directory.
#pragma once

#include <Python.h>

#include <string>
#include <unordered_map>

#include "dir_walk.h"

namespace sitenest {

// QUOLVAT_SITENEST_WALK_THREADS, or by default the cores this process may use
// (os.process_cpu_count()), capped. A value that is not a positive integer gives the
// default and one warning record.
unsigned walk_threads_setting(PyObject* globals);

// The threads for a walk starting now: the current listing's, else the setting.
unsigned walk_threads(PyObject* globals);

class ListingWalks {
public:
    // Reads the setting and becomes this thread's current listing until destroyed.
    explicit ListingWalks(PyObject* globals);
    ~ListingWalks();
    ListingWalks(const ListingWalks&) = delete;
    ListingWalks& operator=(const ListingWalks&) = delete;

    // The innermost listing running on this thread, or null.
    static ListingWalks* current() noexcept;
    unsigned threads() const noexcept { return threads_; }

    // Measures the profile directories of `root` ahead when that gives the records' own
    // figures: more than one thread, the root a plain pathlib path with the walk's methods
    // untouched, and nothing but this module's own code between one record and the next.
    // `module` is the module object.
    void measure_ahead(PyObject* module, PyObject* root);

    // The total measured ahead for the directory whose encoded path is `path`, or null.
    const walk::Total* measured(const std::string& path) const noexcept;

    // A tree measured ahead may have changed since: host code is about to run (the
    // logger), or a record's sweep removed files. The current listing's remaining records
    // walk at their turn.
    static void forget_measured() noexcept;

private:
    unsigned threads_;
    std::unordered_map<std::string, walk::Total> measured_;
    ListingWalks* outer_;
};

}  // namespace sitenest
