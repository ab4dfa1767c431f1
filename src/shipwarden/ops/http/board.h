// The HTTP side's own figures: counters and histograms the hook object adds to at its points
// (with the GIL) and the listener thread reads (without it). What the cycle is doing comes
// from the published status document (ops/status/published.h), never from here. One mutex
// guards the figures, held only to change a few of them or to take a copy, never across a git
// run, a system call or a client's read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "git/failure_reason.h"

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

template <std::size_t N>
using Counts = std::array<std::uint64_t, N>;

struct Counters {
    // Since this watcher started.
    std::uint64_t checks = 0, updates = 0, restarts = 0, refused = 0, held_back = 0;
    std::uint64_t rollbacks = 0, webhook_checks = 0;
    Counts<std::size(failure_steps)> failures{};
    Counts<failure_reason_count> failure_reasons{};  // by FailureReason (git/failure_reason.h)
    Counts<std::size(webhook_outcomes)> webhooks{};
    std::vector<Histogram> git;  // one per git step, in the order of Board::git_steps
};

class Board {
public:
    // `git_steps`: the label of each git step histogram (text of static storage).
    explicit Board(std::vector<std::string_view> git_steps) : steps_(std::move(git_steps)) {
        counters_.git.resize(steps_.size());
    }

    template <class Change>
    void update(Change&& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(counters_);
    }
    Counters copy() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return counters_;
    }
    const std::vector<std::string_view>& git_steps() const noexcept { return steps_; }

private:
    const std::vector<std::string_view> steps_;
    mutable std::mutex mutex_;
    Counters counters_;
};

}  // namespace shipwarden::http
