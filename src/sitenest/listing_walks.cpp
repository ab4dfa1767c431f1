// The thread setting, and the profile directories a listing measures ahead.
#include "listing_walks.h"

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "frame/call.h"
#include "frame/fspath.h"
#include "frame/function.h"
#include "frame/module.h"
#include "frame/text.h"
#include "log.h"
#include "names.h"
#include "native_route.h"
#include "size_walk.h"

namespace sitenest {
namespace {
using frame::Ref;

constexpr const char* setting = "QUOLVAT_SITENEST_WALK_THREADS";
// The default stops here: past it, walkers mostly wait for one another in the kernel.
constexpr unsigned default_cap = 16;
// A bound on any setting, so that the pool stays a bounded one.
constexpr unsigned max_threads = 64;

thread_local ListingWalks* innermost = nullptr;

// A decimal number of at least 1, blanks around it allowed, capped at max_threads; 0 for
// anything else.
unsigned parse_threads(const char* text) {
    std::string_view s(text);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    unsigned long long value = 0;
    for (char c : s)
        value =
            std::min<unsigned long long>(value * 10 + static_cast<unsigned>(c - '0'), max_threads);
    return static_cast<unsigned>(value);
}

// os.process_cpu_count() of the os module the interpreter loaded, capped; 1 when unknown.
unsigned default_threads() {
    PyObject* os = PyImport_GetModule(n::os);  // sys.modules only: nothing is imported here
    if (os == nullptr && PyErr_Occurred())
        frame::raise_pending();
    Ref os_module = Ref::steal(os);
    if (!os_module)
        return 1;
    Ref count = frame::call_method(os_module.get(), n::process_cpu_count);
    if (count.get() == Py_None)
        return 1;
    const long long cores = PyLong_AsLongLong(count.get());
    if (cores == -1 && PyErr_Occurred())
        frame::raise_pending();
    return static_cast<unsigned>(std::clamp<long long>(cores, 1, default_cap));
}

// The class's own attribute `name` as its instances would find it, read from the
// dictionaries of its MRO without running any code; empty when absent.
Ref class_attr(PyObject* cls, PyObject* name) {
    if (!PyType_Check(cls))
        return {};
    PyObject* mro = reinterpret_cast<PyTypeObject*>(cls)->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro))
        return {};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        Ref dict =
            Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
        if (Ref found = dict ? frame::dict_get(dict.get(), name) : Ref())
            return found;
    }
    return {};
}

// Whether `fn` is this module's own function of that qualified name.
bool own_function(PyObject* module, PyObject* fn, const char* qualname) {
    if (!fn || Py_TYPE(fn) != reinterpret_cast<PyTypeObject*>(frame::state(module).function_type) ||
        frame::function_module(fn) != module)
        return false;
    Ref q = frame::getattr(fn, n::qualname);
    return PyUnicode_Check(q.get()) && PyUnicode_EqualToUTF8(q.get(), qualname);
}

// Whether the listing, from one record to the next, runs only this module's code: the
// module's Sitenest builds, tests and describes each record with the methods defined here,
// and the catalogue is this module's. Host code in between could change a tree after it
// was measured ahead; with the standard library's names left alone, none runs but the
// logger's.
bool listing_is_native(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    Ref presets = frame::dict_get(globals, n::get_preset_profiles);
    if (!own_function(module, presets.get(), "get_preset_profiles"))
        return false;
    Ref cls = frame::dict_get(globals, n::Sitenest);
    if (!cls)
        return false;
    const struct {
        PyObject* name;
        const char* qualname;
    } methods[] = {{n::init, "Sitenest.__init__"},
                   {n::is_initialized, "Sitenest.is_initialized"},
                   {n::to_dict, "Sitenest.to_dict"},
                   {n::get_size_mb, "Sitenest.get_size_mb"}};
    for (const auto& m : methods)
        if (!own_function(module, class_attr(cls.get(), m.name).get(), m.qualname))
            return false;
    return true;
}

struct Freer {
    void operator()(char* p) const noexcept { free(p); }
};

// realpath(3), as Path.resolve() gives it for a path that exists; empty when it fails.
std::string canonical(const std::string& path) {
    std::unique_ptr<char, Freer> out(realpath(path.c_str(), nullptr));
    return out ? std::string(out.get()) : std::string();
}

// The directory that the record of each entry of `root` would measure: the entry resolved,
// for the entries the listing may describe (not hidden, a name the record accepts, inside
// the root as the record requires), each directory once.
std::vector<std::string> profile_dirs(const std::string& root) {
    std::vector<std::string> dirs;
    const std::string base = canonical(root);
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(root.c_str()), closedir);
    if (base.empty() || !d)
        return dirs;
    const std::string prefix = base == "/" ? base : base + "/";
    while (const dirent* e = readdir(d.get())) {
        const std::string_view name(e->d_name);
        if (name.starts_with('.') || name.find("..") != name.npos || name.find('\\') != name.npos)
            continue;
        std::string dir;
        if (e->d_type == DT_DIR)
            dir = prefix + std::string(name);
        else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN)
            dir = canonical(prefix + std::string(name));
        else
            continue;
        if (dir == base || dir.starts_with(prefix))
            dirs.push_back(std::move(dir));
    }
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    return dirs;
}

}  // namespace

unsigned walk_threads_setting(PyObject* globals) {
    const char* raw = getenv(setting);
    if (raw != nullptr && *raw != '\0') {
        if (const unsigned given = parse_threads(raw))
            return given;
    }
    const unsigned fallback = default_threads();
    if (raw != nullptr && *raw != '\0') {
        Ref value = frame::check(PyUnicode_DecodeFSDefault(raw));
        frame::Text text;
        text << "Ignoring " << setting << " (" << value << "): not a positive integer; walking on ";
        text.decimal(fallback) << (fallback == 1 ? " thread" : " threads");
        log(globals, n::warning, text.finish().get());
    }
    return fallback;
}

unsigned walk_threads(PyObject* globals) {
    return innermost != nullptr ? innermost->threads() : walk_threads_setting(globals);
}

ListingWalks::ListingWalks(PyObject* globals)
    : threads_(walk_threads_setting(globals)), outer_(innermost) {
    innermost = this;
}

ListingWalks::~ListingWalks() {
    innermost = outer_;
}

ListingWalks* ListingWalks::current() noexcept {
    return innermost;
}

void ListingWalks::measure_ahead(PyObject* module, PyObject* root) {
    if (threads_ < 2 || !native_route_applies(root, Route::size_walk) || !listing_is_native(module))
        return;
    std::string path;
    bool encoded = false;
    // A root that cannot be encoded is met, with its error, where the listing uses it.
    frame::catch_exception(
        [&] {
            path = frame::fs_encoded(frame::fspath(root).get());
            encoded = true;
        },
        [](frame::Error&) {});
    if (!encoded)
        return;
    std::vector<std::string> dirs;
    std::vector<walk::Tree> trees;
    bool ok = true;
    {
        frame::WithoutGil released;
        try {
            dirs = profile_dirs(path);
            ok = walk::walk_trees(released, dirs, threads_, trees);
        } catch (const std::bad_alloc&) {
            // Nothing measured ahead: each record walks at its turn, as it would alone.
            dirs.clear();
            trees.clear();
        }
    }
    if (!ok)
        frame::raise_pending();
    for (std::size_t i = 0; i < trees.size(); ++i)
        if (trees[i].complete)
            measured_.emplace(std::move(dirs[i]), trees[i].total);
}

void ListingWalks::forget_measured() noexcept {
    if (innermost != nullptr)
        innermost->measured_.clear();
}

const walk::Total* ListingWalks::measured(const std::string& path) const noexcept {
    const auto it = measured_.find(path);
    return it == measured_.end() ? nullptr : &it->second;
}

}  // namespace sitenest
