// What one walker's task does to one directory: list it, deal with its top entries where the
// task is a tree's top, count the regular files, hand on the subdirectories.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "leftovers.h"
#include "walk_pool.h"

namespace sitenest::walk {
namespace {

constexpr std::size_t path_max = PATH_MAX;  // counts the terminating NUL
// Entries of a wide directory that one walker counts at a time on a pool.
constexpr std::size_t chunk_entries = 256;

// All entries of the open directory `fd`, or false when the listing fails at any point (the
// Python route loses the whole listing then). getdents64 straight into the walker's buffer:
// no stream to set up, so a directory costs its open, its listing and its close.
bool list_dir(int fd, Listing& out) {
    out.names.clear();
    out.entries.clear();
    if (!out.raw)
        out.raw.reset(new char[Listing::raw_size]);
    char* const buffer = out.raw.get();
    for (;;) {
        const ssize_t got = getdents64(fd, buffer, Listing::raw_size);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += e->d_reclen;
            const char* n = e->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
                continue;
            const std::size_t length = strlen(n);
            out.entries.push_back({out.names.size(), length, e->d_type});
            out.names.append(n, length + 1);
        }
    }
}

// An entry's type as the count takes it: a DT_UNKNOWN one is a directory when its lstat says
// so (is_dir(follow_symlinks=False)), and is otherwise tried as a file.
unsigned char settled_type(int dfd, const char* name, unsigned char type) {
    if (type != DT_UNKNOWN)
        return type;
    struct stat st;
    const bool dir = fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    return static_cast<unsigned char>(dir ? DT_DIR : DT_LNK);
}

// Counts the regular files among entries [begin, end) of the listed directory `dir` (open
// as `dfd`); each subdirectory becomes a task of its own, doing `below` first. False when
// a poll dropped the walk.
bool count(Walker& w, const std::string& dir, int dfd, const Listing& listing, std::size_t begin,
           std::size_t end, Run& run, Top below, Total& total) {
    for (std::size_t i = begin; i < end; ++i) {
        if (w.tick())
            return false;
        const Listing::Entry& e = listing.entries[i];
        if (e.type == Listing::handled)
            continue;
        const char* name = listing.name(e);
        const std::size_t full = dir.size() + e.length;  // "<dir>/<name>"
        // is_dir(follow_symlinks=False) falls back to lstat of the entry's path, which is
        // refused past PATH_MAX: the entry is then tried as a file.
        const unsigned char type = e.type == DT_UNKNOWN && full >= path_max
                                       ? static_cast<unsigned char>(DT_LNK)
                                       : settled_type(dfd, name, e.type);
        if (type == DT_DIR) {
            std::string sub;
            sub.reserve(full + 1);
            sub.append(dir).append(name, e.length).push_back('/');
            w.push(Task{&run, std::move(sub), {}, 0, 0, below});
            continue;
        }
        // Fifos, sockets and devices are not regular files, and no link to follow.
        if (type != DT_REG && type != DT_LNK)
            continue;
        struct stat st;
        if (full - run.strip >= path_max || fstatat(dfd, name, &st, 0) != 0)
            continue;
        if (S_ISREG(st.st_mode))
            total.add(static_cast<unsigned long long>(st.st_size));
    }
    return true;
}

// The top directory's leftovers go before it is counted (a record measures after its
// sweep); what went, or was gone already, is not counted.
void sweep_listed(int dfd, Listing& listing) {
    LeftoverSweep sweep(dfd, Sweep::stale);
    for (Listing::Entry& e : listing.entries) {
        const char* name = listing.name(e);
        if (e.type != DT_DIR && is_leftover(std::string_view(name, e.length)) &&
            sweep.sweep(name) != LeftoverSweep::Outcome::kept)
            e.type = Listing::handled;
    }
}

// "cookies.json" as exists() sees it, counted as the walk counts it.
Profile::File cookies_file(int dfd, Listing::Entry& e, const char* name, Total& total) {
    const unsigned char type = settled_type(dfd, name, e.type);
    if (type == DT_DIR)
        return Profile::File::present;  // counted as the directory it is
    e.type = Listing::handled;
    if (type != DT_REG && type != DT_LNK)
        return Profile::File::present;  // a fifo, a socket: there, and no regular file
    struct stat st;
    if (fstatat(dfd, name, &st, 0) != 0)
        return Profile::File::absent;  // a dangling link: exists() is false
    if (S_ISREG(st.st_mode))
        total.add(static_cast<unsigned long long>(st.st_size));
    return Profile::File::present;
}

// The bytes of "config.json" into `facts`, counted as the walk counts it; false where only
// the record's own read can tell (not a regular file, unreadable, too large).
bool config_file(Pool& pool, int dfd, Listing::Entry& e, const char* name, Profile& facts,
                 Total& total) {
    const unsigned char type = settled_type(dfd, name, e.type);
    if (type != DT_REG && type != DT_LNK)
        return false;
    e.type = Listing::handled;
    if (type == DT_LNK) {
        // Stat first: a link may lead to a fifo, which is no one's to open.
        struct stat st;
        if (fstatat(dfd, name, &st, 0) != 0) {
            facts.config = Profile::File::absent;  // dangling: exists() is false
            return true;
        }
        if (!S_ISREG(st.st_mode))
            return false;
    }
    // O_NONBLOCK: should a fifo have taken its place since the listing, the open does not
    // wait, and what it reads the record's own read then finds out about.
    const int fd = openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT)
            return false;
        facts.config = Profile::File::absent;  // gone since the listing
        return true;
    }
    // One read of a regular file ends short only at its end.
    thread_local char buffer[max_config_bytes + 1];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n < 0 || static_cast<std::size_t>(n) > max_config_bytes)
        return false;
    facts.config_bytes.assign(buffer, static_cast<std::size_t>(n));
    facts.config = Profile::File::present;
    pool.hold(facts.config_bytes.size());
    total.add(static_cast<unsigned long long>(n));
    return true;
}

// What the record of a listed profile needs, taken from the top directory's listing;
// whether the rest is to be counted (it holds data, and all was sure).
bool gather(Pool& pool, int dfd, Listing& listing, Profile& facts, Total& total) {
    Listing::Entry* config = nullptr;
    Listing::Entry* cookies = nullptr;
    for (Listing::Entry& e : listing.entries) {
        const std::string_view name(listing.name(e), e.length);
        if (name == "config.json")
            config = &e;
        else if (name == "cookies.json")
            cookies = &e;
        if (name == "config.json" || name == "cookies.json" || !is_leftover(name))
            facts.holds_data = true;
    }
    facts.sure = true;
    if (!facts.holds_data)
        return false;  // only leftovers, or empty: no record is made
    if (cookies)
        facts.cookies = cookies_file(dfd, *cookies, listing.name(*cookies), total);
    if (config && !config_file(pool, dfd, *config, listing.name(*config), facts, total)) {
        facts.sure = false;
        return false;
    }
    for (Listing::Entry& e : listing.entries) {
        const char* name = listing.name(e);
        if (e.type == Listing::handled || !is_leftover(std::string_view(name, e.length)) ||
            settled_type(dfd, name, e.type) == DT_DIR)
            continue;
        // Counted like any file here; the record sweeps it at its turn and then takes back
        // what went.
        e.type = Listing::handled;
        struct stat st;
        unsigned long long size = 0;
        if (fstatat(dfd, name, &st, 0) == 0 && S_ISREG(st.st_mode))
            size = static_cast<unsigned long long>(st.st_size);
        total.add(size);
        facts.leftovers.push_back({std::string(name, e.length), size});
    }
    return true;
}

// The directory of a task, opened as os.scandir opens it (read only, close-on-exec, a
// directory or nothing); a listed profile's without following a link that took its place.
frame::Fd open_task_dir(const Task& task) {
    const int nofollow = task.top == Top::profile ? O_NOFOLLOW : 0;
    return frame::Fd(open(task.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
}

}  // namespace

bool scan(Walker& w, Task& task, bool split) {
    Run& run = *task.run;
    Pool& pool = w.pool();
    Total total;
    bool go_on = true;
    try {
        if (const Batch* b = task.batch.get()) {
            go_on = count(w, b->dir, b->handle.get(), b->listing, task.begin, task.end, run,
                          task.top, total);
        } else {
            frame::Fd d = open_task_dir(task);
            if (!d && split && (errno == EMFILE || errno == ENFILE))
                pool.fail(run);
            Listing& listing = w.listing();
            bool counted = d && list_dir(d.get(), listing);
            const int dfd = d.get();
            if (counted && task.top == Top::sweep)
                sweep_listed(dfd, listing);
            if (counted && task.top == Top::profile)
                counted = gather(pool, dfd, listing, run.facts, total);
            // Below a root whose profiles are swept, each of them is swept in turn.
            const Top below = task.top == Top::sweep_below ? Top::sweep : Top::count;
            const std::size_t n = counted ? listing.entries.size() : 0;
            if (split && n > chunk_entries) {
                std::unique_ptr<char[]> raw = std::move(listing.raw);  // stays the walker's
                BatchRef batch(new Batch{std::move(d), std::move(listing), std::move(task.dir)});
                listing = Listing();
                listing.raw = std::move(raw);
                for (std::size_t first = chunk_entries; first < n; first += chunk_entries)
                    w.push(Task{&run, {}, batch, first, std::min(n, first + chunk_entries), below});
                go_on = count(w, batch->dir, batch->handle.get(), batch->listing, 0, chunk_entries,
                              run, below, total);
            } else if (n > 0) {
                go_on = count(w, task.dir, dfd, listing, 0, n, run, below, total);
            }
        }
    } catch (const std::bad_alloc&) {
        pool.fail(run);
    }
    if (!go_on)
        return false;
    run.add(total);
    pool.finished(run);
    return true;
}

}  // namespace sitenest::walk
