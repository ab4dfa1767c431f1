// The native listing.
//
// What the listing and each record would do, and how this route stands in for it:
// - root.exists(), root.iterdir() (os.scandir of str(root)), the entries sorted as paths
//   compare (by name, as str): one stat, one listing, the names decoded and sorted once.
// - per entry, is_dir() and the hidden-name test, then Sitenest(name, root): the name test,
//   (root / name).resolve() inside root.resolve(), get_preset_profiles(), the settings of
//   the preset and of "config.json"; is_initialized() (twice, with to_dict's); get_size_mb()
//   (the sweep, the walk); cookies_file.exists(). The root is resolved once; a directory of
//   the root is its own resolved path below it; a walker lists it once, reads "config.json"
//   once (its absence is the listing's, no exists()), stats "cookies.json" with the rest,
//   and the record's sweep runs at its turn on the leftovers the walker counted.
// - Anything the walk cannot answer for (a link among the entries, a refused name, a
//   "config.json" that is not a regular file or not a JSON object, settings that are not
//   plain dictionaries) takes the record's own steps through the module's names, at its
//   turn; so does every entry once host code ran (a log record: its handler may change the
//   tree or rebind a name) where the listing no longer may take this route. Where it still
//   may, the walks start again from the next profile.
#include "native_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dir_walk.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/fspath.h"
#include "frame/gil.h"
#include "frame/posix_handles.h"
#include "leftovers.h"
#include "listing_gate.h"
#include "names.h"
#include "size_walk.h"

namespace sitenest {
namespace {
using frame::Ref;
using Clock = std::chrono::steady_clock;

constexpr std::size_t path_max = PATH_MAX;  // counts the terminating NUL
// Room kept below PATH_MAX in a profile's path for the names a walker opens in it (at most
// NAME_MAX), so that no path the native steps take nears the limit.
constexpr std::size_t name_room = 260;
constexpr std::size_t no_run = static_cast<std::size_t>(-1);
// How often the records' thread runs the due signal handlers, and lets other Python threads
// have the GIL, while it makes records without waiting.
constexpr auto signal_interval = std::chrono::milliseconds(100);
constexpr auto gil_interval = std::chrono::milliseconds(5);

// How an entry of the root is taken at its turn.
enum class Kind : unsigned char {
    none,  // is_dir() is false: no record
    fast,  // a directory of the root, walked ahead
    own,   // the record's own steps
};

struct Entry {
    std::size_t offset, length;  // the name as listed, in the listing's names
    Kind kind = Kind::none;
    std::size_t run = no_run;  // its walk, for a fast entry
    Ref text;                  // the name as a str, once decoded
};

// The root's entries, their names back to back in one buffer.
struct RootListing {
    std::string names;
    std::vector<Entry> entries;
    std::string_view name(const Entry& e) const { return {names.data() + e.offset, e.length}; }
    bool ascii = true;  // every name: then the order of their bytes is the order of their str
};

struct Paths {
    std::string root;      // str(root), as the os functions take it
    std::string prefix;    // what an entry's path starts with ("" for the root ".")
    std::string resolved;  // root.resolve(), ending in "/"
};

std::string with_slash(std::string s) {
    if (!s.ends_with('/'))
        s.push_back('/');
    return s;
}

// How is_dir() and the record's construction would take the entry `name`; `at`/`path` are
// what to stat it by (the listing's descriptor and the name, or the whole path).
Kind classify(const Paths& p, std::string_view name, unsigned char type, int at, const char* path) {
    // is_dir() stats "<root>/<name>", which the kernel refuses from PATH_MAX on.
    if (p.prefix.size() + name.size() >= path_max)
        return Kind::none;
    struct stat st;
    if (type == DT_UNKNOWN) {
        if (fstatat(at, path, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Kind::none;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_LNK)  // its resolution and containment are the record's to judge
        return fstatat(at, path, &st, 0) == 0 && S_ISDIR(st.st_mode) ? Kind::own : Kind::none;
    if (type != DT_DIR)
        return Kind::none;
    const bool refused = name.find("..") != name.npos || name.find('\\') != name.npos;
    if (refused || p.resolved.size() + name.size() + name_room >= path_max)
        return Kind::own;
    return Kind::fast;
}

// The root's entries but the hidden ones (no record is made of those), classified; 0, or the
// errno of a listing that failed as os.scandir fails. With `walks`, each directory of the
// root is handed to the walkers as soon as a batch of the listing has found it (one that
// finds no room there takes the record's own steps).
int list_root(const Paths& p, RootListing& out, walk::ProfileWalks* walks) {
    frame::Fd fd(open(p.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return errno;
    // A batch as readdir takes it, so that the walkers start after the first.
    constexpr std::size_t buffer_size = 32 * 1024;
    std::unique_ptr<char[]> buffer(new char[buffer_size]);
    for (;;) {
        const ssize_t got = getdents64(fd.get(), buffer.get(), buffer_size);
        if (got < 0)
            return errno;
        if (got == 0)
            return 0;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
            at += e->d_reclen;
            if (e->d_name[0] == '.')
                continue;  // hidden, or "." and ".."
            const std::string_view name(e->d_name);
            Entry entry{out.names.size(), name.size(), Kind::none, no_run, Ref()};
            entry.kind = classify(p, name, e->d_type, fd.get(), e->d_name);
            if (walks && entry.kind == Kind::fast) {
                entry.run = walks->add(name);
                if (entry.run == walk::ProfileWalks::no_profile) {
                    entry.run = no_run;
                    entry.kind = Kind::own;
                }
            }
            out.ascii = out.ascii && std::all_of(name.begin(), name.end(), [](char c) {
                            return static_cast<unsigned char>(c) < 0x80;
                        });
            out.names.append(name);
            out.entries.push_back(std::move(entry));
        }
        if (walks)
            walks->publish();
    }
}

// The entries in the order of their paths: by name as str. For names all in ASCII that is
// the order of their bytes, which needs no interpreter; otherwise they are decoded first.
std::vector<std::size_t> sorted(RootListing& root, bool by_bytes) {
    std::vector<std::size_t> order(root.entries.size());
    std::iota(order.begin(), order.end(), 0);
    const std::vector<Entry>& e = root.entries;
    if (by_bytes)
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return root.name(e[a]) < root.name(e[b]); });
    else
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return PyUnicode_Compare(e[a].text.get(), e[b].text.get()) < 0;
        });
    return order;
}

Ref decoded(std::string_view name) {
    return frame::check(
        PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

// Sets this listing's walks as the ones a record measuring at its turn uses, while it lives.
class UsingWalks {
public:
    UsingWalks(ListingWalks& listing, walk::ProfileWalks& walks) : listing_(listing) {
        listing_.use(&walks);
    }
    ~UsingWalks() { listing_.use(nullptr); }
    UsingWalks(const UsingWalks&) = delete;
    UsingWalks& operator=(const UsingWalks&) = delete;

private:
    ListingWalks& listing_;
};

// The records of one listing, made in the entries' order.
class Lister {
public:
    Lister(PyObject* module, ListingWalks& listing, PyObject* root, Paths paths,
           RootListing& entries, walk::ProfileWalks& walks)
        : module_(module),
          globals_(PyModule_GetDict(module)),
          listing_(listing),
          root_(root),
          paths_(std::move(paths)),
          entries_(entries),
          walks_(walks),
          batch_(listing.threads() > 1 ? 16 : 1),
          host_runs_(listing.host_runs()) {}

    Ref run(const std::vector<std::size_t>& order) {
        result_ = frame::new_list();
        digits_ = frame::from_long(2);
        for (std::size_t i : order)
            if (entries_.entries[i].run != no_run)
                fast_.push_back(entries_.entries[i].run);
        entry_of_run_.resize(fast_.size());
        for (std::size_t i = 0; i < entries_.entries.size(); ++i)
            if (entries_.entries[i].run != no_run)
                entry_of_run_[entries_.entries[i].run] = i;
        prebuilt_.resize(fast_.size());
        prebuilt_at_.resize(fast_.size());
        for (std::size_t i : order) {
            Entry& e = entries_.entries[i];
            tick();
            const Kind kind = stale_ ? classify_now(e) : e.kind;
            if (kind == Kind::fast && e.run != no_run && native_ && audit_hooks_present())
                stop_native();  // a hook came (another thread): its events are the records'
            if (kind == Kind::fast && e.run != no_run && native_) {
                if (native_record(e) == Made::not_here)
                    own_steps(e);
            } else if (kind != Kind::none) {
                own_steps(e);
            }
            if (e.run != no_run) {
                walks_.described(e.run);
                ++next_fast_;
            }
            if (listing_.host_runs() != host_runs_)
                host_ran();
        }
        return std::move(result_);
    }

private:
    enum class Made { done, not_here };

    // The entry's kind at its turn, once host code may have changed the root.
    Kind classify_now(const Entry& e) {
        const std::string_view name = entries_.name(e);
        const std::string path = paths_.prefix + std::string(name);
        const Kind kind = classify(paths_, name, DT_UNKNOWN, AT_FDCWD, path.c_str());
        return kind == Kind::fast && e.run == no_run ? Kind::own : kind;
    }

    // What the record of a walked profile holds, made here where the walk answers for all of
    // it; not_here where only the record's own steps can tell, nothing observable done yet.
    Made native_record(Entry& e) {
        if (!walks_.done(e.run))
            await(e.run);
        if (prebuilt_[e.run] && prebuilt_at_[e.run] == host_runs_) {
            frame::list_append(result_.get(), prebuilt_[e.run].get());
            prebuilt_[e.run] = Ref();
            return Made::done;
        }
        walk::Profile& facts = walks_.facts(e.run);
        walk::Tree tree = walks_.tree(e.run);
        if (!facts.sure || !tree.complete)
            return Made::not_here;
        // The construction's catalogue; its first load runs the host's code.
        Ref catalogue = frame::call(frame::global(globals_, n::get_preset_profiles).get());
        if (listing_.host_runs() != host_runs_)
            return Made::not_here;
        if (!facts.holds_data)
            return Made::done;  // not initialised: no record, nothing read
        walk::Total total = tree.total;
        if (!facts.leftovers.empty() && !sweep(e, facts, total))
            return Made::not_here;
        Ref info = describe(e, catalogue.get(), facts, total);
        if (!info)
            return Made::not_here;
        frame::list_append(result_.get(), info.get());
        return Made::done;
    }

    // The profile info dictionary of a walked profile from its facts, the catalogue and its
    // total (the leftovers swept already); empty where only the record's own steps can tell.
    // Nothing here is observable, so that it may run before the record's turn.
    Ref describe(Entry& e, PyObject* catalogue, const walk::Profile& facts,
                 const walk::Total& total) {
        if (!PyDict_CheckExact(catalogue))
            return {};
        Ref& name = text(e);
        Ref preset = frame::dict_get(catalogue, name.get());
        if (preset && !PyDict_CheckExact(preset.get()))
            return {};
        Ref settings[3] = {name, Ref::borrow(n::empty.get()), Ref::borrow(n::empty.get())};
        PyObject* const keys[3] = {n::display_name, n::login_url, n::detect_url};
        if (preset)
            pick(preset.get(), keys, settings);
        if (facts.config == walk::Profile::File::present) {
            Ref store = settings_store(facts.config_bytes);
            if (!store)
                return {};
            pick(store.get(), keys, settings);
        }
        Ref size = size_mb(total);
        Ref round = frame::global(globals_, n::round);
        Ref rounded = frame::call(round.get(), size.get(), digits_.get());
        Ref info = frame::new_dict();
        frame::dict_set(info.get(), n::name, name.get());
        for (int i = 0; i < 3; ++i)
            frame::dict_set(info.get(), keys[i], settings[i].get());
        frame::dict_set(info.get(), n::initialized, Py_True);
        frame::dict_set(info.get(), n::size_mb, rounded.get());
        frame::dict_set(info.get(), n::has_cookies,
                        facts.cookies == walk::Profile::File::present ? Py_True : Py_False);
        return info;
    }

    // Waits for profile `run`, meanwhile describing ahead of their turn, in the order they
    // were handed out, the profiles whose walks are done: the walkers take the profiles in
    // the order the root lists them, which is not the records' order.
    void await(std::size_t run) {
        for (;;) {
            describe_ahead();
            if (walks_.done(run))
                return;
            bool ok;
            {
                frame::WithoutGil released;
                ok = walks_.wait_until(released, [&] {
                    if (walks_.done(run))
                        return true;
                    if (!ahead_)
                        return false;
                    const std::size_t end = std::min(entry_of_run_.size(), ahead_at_ + batch_);
                    for (std::size_t r = ahead_at_; r < end; ++r)
                        if (!walks_.done(r))
                            return false;
                    return ahead_at_ < end;
                });
            }
            held_since_ = Clock::now();
            if (!ok)
                frame::raise_pending();
        }
    }

    // The profiles handed out so far whose walks are done, described while nothing but
    // this module's own code can run before their turn: the catalogue loaded, a plain
    // dictionary, and no leftover to sweep first. A description made before host code ran
    // is not used.
    void describe_ahead() {
        if (!ahead_)
            return;
        Ref catalogue = frame::dict_get(globals_, n::preset_cache);
        while (ahead_at_ < entry_of_run_.size() && walks_.done(ahead_at_)) {
            const std::size_t r = ahead_at_++;
            const walk::Profile& facts = walks_.facts(r);
            const walk::Tree tree = walks_.tree(r);
            if (!catalogue || !PyDict_CheckExact(catalogue.get()) || !facts.sure ||
                !tree.complete || !facts.holds_data || !facts.leftovers.empty())
                continue;
            prebuilt_[r] =
                describe(entries_.entries[entry_of_run_[r]], catalogue.get(), facts, tree.total);
            prebuilt_at_[r] = host_runs_;
        }
    }

    Ref& text(Entry& e) {
        if (!e.text)
            e.text = decoded(entries_.name(e));
        return e.text;
    }

    // settings[i] = source.get(keys[i], settings[i]) for a plain dictionary.
    static void pick(PyObject* source, PyObject* const (&keys)[3], Ref (&settings)[3]) {
        for (int i = 0; i < 3; ++i)
            if (Ref v = frame::dict_get(source, keys[i]))
                settings[i] = std::move(v);
    }

    // json.loads of "config.json" as read_text(encoding="utf-8") reads it, when that is a
    // plain dictionary; else empty: what else comes of the text (an error, the warning it
    // logs, another kind of value) the record's own steps give. read_text would make each
    // "\r\n" and "\r" a "\n"; a JSON text that parses holds line ends only as whitespace
    // between its tokens (a string may not hold one), so that parsing the bytes as they are
    // gives the same value.
    Ref settings_store(const std::string& bytes) {
        Ref store;
        frame::catch_exception(
            [&] {
                Ref decoded = frame::check(PyUnicode_DecodeUTF8(
                    bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
                Ref json = frame::global(globals_, n::json);
                Ref parsed = frame::call_method(json.get(), n::loads, decoded.get());
                if (PyDict_CheckExact(parsed.get()))
                    store = std::move(parsed);
            },
            [](frame::Error&) {});
        return store;
    }

    // The record's sweep at its turn: a leftover that went, or is gone, leaves the total.
    // False when the directory is no longer there to sweep.
    bool sweep(const Entry& e, walk::Profile& facts, walk::Total& total) {
        const std::string dir = paths_.resolved + std::string(entries_.name(e));
        frame::WithoutGil released;
        frame::Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return false;
        LeftoverSweep judge(fd.get(), Sweep::stale);
        for (const walk::Profile::Leftover& l : facts.leftovers)
            if (judge.sweep(l.name.c_str()) != LeftoverSweep::Outcome::kept)
                total.take(l.size);
        return true;
    }

    // The record's own steps through the module's names, as the Python route takes them.
    void own_steps(Entry& e) {
        const std::string path = paths_.prefix + std::string(entries_.name(e));
        struct stat st;
        bool is_dir;
        {
            frame::WithoutGil released;
            is_dir =
                path.size() < path_max && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_dir)
            return;
        Ref cls = frame::global(globals_, n::Sitenest);
        Ref record = frame::call(cls.get(), text(e).get(), root_);
        if (frame::truthy(frame::call_method(record.get(), n::is_initialized).get()))
            frame::list_append(result_.get(), frame::call_method(record.get(), n::to_dict).get());
    }

    // Host code ran: the root's entries are classified at their turn from here on, and the
    // profiles not described yet are walked again, or, where this route no longer applies,
    // take the record's own steps.
    void host_ran() {
        host_runs_ = listing_.host_runs();
        stale_ = true;
        if (native_ && listing_may_be_native(module_, root_) && !audit_hooks_present())
            restart(true);
        else
            stop_native();
    }

    void stop_native() {
        native_ = false;
        restart(false);
    }

    // The walks of the profiles not described yet start again, in the records' order.
    void restart(bool ahead) {
        batch_ = 1;      // the walkers go only one ahead at first
        ahead_ = false;  // and the records are made at their turn
        for (Ref& r : prebuilt_)
            r = Ref();
        std::vector<std::size_t> remaining(fast_.begin() + static_cast<std::ptrdiff_t>(next_fast_),
                                           fast_.end());
        bool ok;
        {
            frame::WithoutGil released;
            ok = walks_.restart(released, std::move(remaining), ahead);
        }
        held_since_ = Clock::now();
        if (!ok)
            frame::raise_pending();
    }

    // Between records: the due signal handlers, and the GIL for other threads now and then.
    void tick() {
        if (++ticks_ % 32 != 0)
            return;
        const Clock::time_point now = Clock::now();
        if (now - signals_since_ >= signal_interval) {
            signals_since_ = now;
            frame::check_status(PyErr_CheckSignals());
        }
        if (now - held_since_ >= gil_interval) {
            { frame::WithoutGil released; }
            held_since_ = Clock::now();
        }
    }

    PyObject* module_;
    PyObject* globals_;
    ListingWalks& listing_;
    PyObject* root_;
    Paths paths_;
    RootListing& entries_;
    walk::ProfileWalks& walks_;
    std::size_t batch_;
    unsigned long host_runs_;
    Ref result_, digits_;
    bool native_ = true, stale_ = false;
    std::vector<std::size_t> fast_;  // the walked profiles, in the records' order
    std::size_t next_fast_ = 0;      // of them, the next to describe
    std::vector<std::size_t> entry_of_run_;
    // Profiles described ahead of their turn, in the order they were handed out, and the
    // count of host-code runs when they were.
    bool ahead_ = true;
    std::size_t ahead_at_ = 0;
    std::vector<Ref> prebuilt_;
    std::vector<unsigned long> prebuilt_at_;
    unsigned ticks_ = 0;
    Clock::time_point signals_since_ = Clock::now(), held_since_ = Clock::now();
};

}  // namespace

Ref native_listing(PyObject* module, ListingWalks& listing, PyObject* root) {
    if (!listing_may_be_native(module, root) || audit_hooks_present())
        return {};
    Paths paths;
    Ref root_text;
    bool usable = false;
    // Nothing has happened yet: a root that cannot be encoded or resolved is met by the
    // Python route where it uses it.
    frame::catch_exception(
        [&] {
            paths.root = frame::fs_encoded(frame::fspath(root).get());
            root_text = frame::check(PyObject_Str(root));
            Ref resolved = frame::call_method(root, n::resolve);
            paths.resolved = with_slash(frame::fs_encoded(frame::fspath(resolved.get()).get()));
            usable = true;
        },
        [](frame::Error&) {});
    if (!usable)
        return {};
    paths.prefix = paths.root == "." ? std::string() : with_slash(paths.root);
    const unsigned threads = listing.threads();
    std::optional<walk::ProfileWalks> walks;
    RootListing entries;
    std::vector<std::size_t> order;
    int err = 0;
    bool exists;
    {
        frame::WithoutGil released;
        struct stat st;
        exists = ::stat(paths.root.c_str(), &st) == 0;
        // A directory's link count is two more than its subdirectories on most file systems:
        // where that gives every walker a profile, the walks start while the root is listed.
        const std::size_t subdirs = st.st_nlink > 2 ? st.st_nlink - 2 : 0;
        if (exists && threads > 1 && subdirs >= threads)
            walks.emplace(threads, subdirs + 64, paths.resolved);
        if (exists)
            err = list_root(paths, entries, walks ? &*walks : nullptr);
        if (exists && err == 0 && entries.ascii)
            order = sorted(entries, true);
    }
    if (!exists)
        return frame::new_list();  // root.exists() is false
    if (err != 0) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, root_text.get());
        frame::raise_pending();
    }
    if (!entries.ascii) {
        for (Entry& e : entries.entries)
            e.text = decoded(entries.name(e));
        order = sorted(entries, false);
    }
    if (!walks) {
        // The profiles, now that they are known, in the records' order.
        const std::size_t n = static_cast<std::size_t>(
            std::count_if(entries.entries.begin(), entries.entries.end(),
                          [](const Entry& e) { return e.kind == Kind::fast; }));
        walks.emplace(threads, n, paths.resolved);
        for (std::size_t i : order)
            if (Entry& e = entries.entries[i]; e.kind == Kind::fast)
                e.run = walks->add(entries.name(e));
        walks->publish();
    }
    UsingWalks using_walks(listing, *walks);
    Lister lister(module, listing, root, std::move(paths), entries, *walks);
    return lister.run(order);
}

}  // namespace sitenest
