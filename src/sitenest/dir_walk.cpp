// Directory walking without the GIL: a set of trees walked at once (walk_trees), and the
// walks of one listing, which run ahead of the records that describe the profiles.
#include "dir_walk.h"

#include <algorithm>
#include <memory>

#include "walk_pool.h"

namespace sitenest::walk {

bool walk_trees(frame::WithoutGil& released, std::span<const std::string> roots, unsigned threads,
                std::vector<Tree>& out, Top top) {
    std::unique_ptr<Run[]> runs(new Run[roots.size()]);
    for (std::size_t i = 0; i < roots.size(); ++i)
        runs[i].set(roots[i], top);
    std::span<Run> all(runs.get(), roots.size());
    bool ok;
    {
        Pool pool(all, threads);
        std::size_t done = 0;
        ok = pool.walk(released, [&] {
            while (done < all.size() && all[done].done.load())
                ++done;
            return done == all.size();
        });
    }
    if (!ok)
        return false;
    out.resize(roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i)
        out[i] = all[i].result();
    return true;
}

ProfileWalks::ProfileWalks(unsigned threads, std::size_t capacity, std::string prefix)
    : runs_(new Run[capacity]),
      capacity_(capacity),
      prefix_(std::move(prefix)),
      pool_(std::make_unique<Pool>(std::span<Run>(runs_.get(), capacity), threads, 0)) {
    if (capacity >= threads)
        pool_->start_all();  // enough profiles for every walker: all of them at once
}

ProfileWalks::~ProfileWalks() {
    frame::WithoutGil released;  // helpers end within a poll; nobody waits on us meanwhile
    pool_.reset();
}

std::size_t ProfileWalks::add(std::string_view name) {
    if (size_ == capacity_)
        return no_profile;
    std::string dir;
    dir.reserve(prefix_.size() + name.size() + 1);
    dir.append(prefix_).append(name);
    runs_[size_].set(std::move(dir), Top::profile);
    return size_++;
}

void ProfileWalks::publish() noexcept {
    pool_->publish(size_);
    pool_->start();
}

bool ProfileWalks::done(std::size_t i) const noexcept {
    return runs_[i].done.load();
}

bool ProfileWalks::wait_until(frame::WithoutGil& released, const std::function<bool()>& until) {
    return pool_->walk(released, until);
}

Tree ProfileWalks::tree(std::size_t i) const noexcept {
    return runs_[i].result();
}

Profile& ProfileWalks::facts(std::size_t i) noexcept {
    return runs_[i].facts;
}

void ProfileWalks::described(std::size_t i) noexcept {
    pool_->release(runs_[i].facts);
    runs_[i].facts = Profile();
    if (!restarted_ || !ahead_)
        return;
    // Since a restart, the walkers go ahead by twice what was described since, so that what
    // another restart throws away is never more than twice the work that was of use.
    ++described_since_;
    const std::size_t want = std::min(order_.size(), 1 + 3 * described_since_);
    if (want > limit_ &&
        (want - limit_ >= (want - described_since_) / 4 || want == order_.size())) {
        limit_ = want;  // in steps, so that idle walkers are woken once per step
        pool_->set_limit(want);
    }
}

bool ProfileWalks::restart(frame::WithoutGil& released, std::vector<std::size_t> remaining,
                           bool ahead) {
    restarted_ = true;
    ahead_ = ahead;
    described_since_ = 0;
    limit_ = ahead ? std::min<std::size_t>(remaining.size(), 1) : 0;
    // The walkers read the order they hand out by until the drain is over: the old one
    // goes only then (the new one's elements stay where they are as it moves in).
    const bool ok = pool_->drain(released, remaining, limit_);
    order_ = std::move(remaining);
    return ok;
}

ProfileWalks::Walked ProfileWalks::walk_now(frame::WithoutGil& released, const std::string& root,
                                            Top top, Tree& out) {
    if (pool_->stopped())
        return Walked::unavailable;
    Run& run = pool_->extra(root, top);
    if (!pool_->walk(released, [&] { return run.done.load(); }))
        return Walked::raised;
    if (!run.done.load())
        return Walked::unavailable;
    out = run.result();
    return Walked::done;
}

}  // namespace sitenest::walk
