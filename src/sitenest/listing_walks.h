// What a listing of the profiles shares with the records it describes: the thread setting,
// read once at its start; the walks of its profiles, whose walkers a record that measures at
// its turn uses too; and a count of the times host code ran meanwhile (its logger), after
// which what the walkers took ahead may be out of date.
#pragma once

#include <Python.h>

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

    // The walks of the listing's profiles while it has them, or null.
    walk::ProfileWalks* walks() const noexcept { return walks_; }
    void use(walk::ProfileWalks* walks) noexcept { walks_ = walks; }

    // Host code is about to run (the logger): every listing on this thread counts it.
    static void host_code_runs() noexcept;
    unsigned long host_runs() const noexcept { return host_runs_; }

private:
    unsigned threads_;
    walk::ProfileWalks* walks_ = nullptr;
    unsigned long host_runs_ = 0;
    ListingWalks* outer_;
};

}  // namespace sitenest
