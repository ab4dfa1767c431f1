// What the watcher shows over HTTP: plain C++ values that the cycle publishes at its hook
// points (with the GIL) and the listener thread reads (without it). One mutex guards them,
// held only to change a few values or to take a copy, never across a git run, a system call
// or a client's read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

namespace shipwarden::http {

// Upper bounds of the git step histogram's buckets, in seconds: from a local rev-parse to a
// fetch near its 120 s limit.
inline constexpr std::array<double, 13> git_buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                       1,     2.5,  5,     10,   30,  120};

struct Histogram {
    std::array<std::uint64_t, git_buckets.size()> counts{};  // per bucket, not cumulative
    std::uint64_t count = 0;
    double sum = 0;
    void observe(double seconds) noexcept;
};

// The label values of the labelled families, fixed sets (so that no client or host can grow
// them). Failures: the steps a check can fail at, in the order of http::Step.
inline constexpr const char* failure_steps[] = {"remote_head", "local_head", "reset",
                                                "incomplete_update", "error"};
// What became of the requests to /webhook, in the order of Outcome.
inline constexpr const char* webhook_outcomes[] = {
    "accepted", "other_ref", "ping", "bad_signature", "no_signature", "bad_request", "no_secret"};
enum class Outcome {
    accepted,
    other_ref,
    ping,
    bad_signature,
    no_signature,
    bad_request,
    no_secret
};
// The git commands the watcher runs; anything else counts as the last, "other".
inline constexpr const char* git_steps[] = {
    "fetch",     "ls-remote", "rev-parse", "diff",           "reset",      "clean", "remote",
    "diff-tree", "cat-file",  "read-tree", "checkout-index", "merge-base", "other"};
std::size_t git_step_index(std::string_view command) noexcept;

template <std::size_t N>
using Counts = std::array<std::uint64_t, N>;

struct Snapshot {
    // The status document's fields that the health rules read.
    std::string state = "starting";
    double started = 0;
    long long interval = 0;
    double jitter = 0;
    double last_check = -1, last_success = -1;  // < 0: none yet
    long long consecutive_failures = 0;
    // The same three times on the steady clock, from which the health rules take the ages: a
    // wall clock stepped back must not make a stalled watcher look fresh.
    double steady_started = 0, steady_last_check = -1, steady_last_success = -1;
    // The heads as last seen ("" while unknown).
    std::string branch, local_head, remote_head;
    // The commit the application runs, as its supervisor recorded ("" while unknown).
    std::string application_head;
    // Counters since this watcher started.
    std::uint64_t checks = 0, updates = 0, restarts = 0, refused = 0, held_back = 0;
    std::uint64_t rollbacks = 0, webhook_checks = 0;
    Counts<std::size(failure_steps)> failures{};
    Counts<std::size(webhook_outcomes)> webhooks{};
    std::array<Histogram, std::size(git_steps)> git{};
};

class Board {
public:
    template <class Change>
    void update(Change&& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(snapshot_);
    }
    Snapshot copy() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return snapshot_;
    }

private:
    mutable std::mutex mutex_;
    Snapshot snapshot_;
};

}  // namespace shipwarden::http
