// The thread setting, and what a listing shares with its records.
#include "listing_walks.h"

#include <stdlib.h>

#include <algorithm>
#include <string_view>

#include "frame/call.h"
#include "frame/text.h"
#include "log.h"
#include "names.h"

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

void ListingWalks::host_code_runs() noexcept {
    for (ListingWalks* l = innermost; l != nullptr; l = l->outer_)
        ++l->host_runs_;
}

}  // namespace sitenest
