// Class Sitenest: the cookie snapshot "cookies.json" and the login hint `_is_logged_in`.
#include "frame/call.h"
#include "frame/text.h"
#include "json_file.h"
#include "leftovers.h"
#include "log.h"
#include "names.h"
#include "record_log.h"
#include "record_methods.h"

namespace sitenest {
namespace {
using frame::Ref;

// "<verb> <count> cookies (<name>)"
Ref count_message(const char* verb, Py_ssize_t count, PyObject* name) {
    // The verb brings its own trailing space: "Saved " with 3 gives "Saved 3 cookies (", then the
    // name and the closing bracket.
    frame::Text t;
    t << verb;
    t.decimal(count);
    t << " cookies (" << name << ")";
    return t.finish();
}

Ref save_cookies(frame::Call& call) {
    PyObject* self = call.self();
    PyObject* cookies = call.arg(1);
    PyObject* globals = call.globals();
    // This runs outside catch_exception, so an error here reaches the caller, while one in the
    // steps below is only logged.
    frame::call_method(self, n::ensure_dirs);
    // The method returns None whether or not the snapshot was written; the log is where a failed
    // save shows.
    frame::catch_exception(
        [&] {
            Ref time = frame::global(globals, n::time);
            Ref now = frame::call_method(time.get(), n::time);
            Ref snapshot = frame::new_dict();
            frame::dict_set(snapshot.get(), n::saved_at, now.get());
            // PyList_GET_SIZE does not check its argument's type; it relies on Accept::List in
            // save_params to keep out anything that is not a list.
            frame::dict_set(snapshot.get(), n::count,
                            frame::from_long(PyList_GET_SIZE(cookies)).get());
            frame::dict_set(snapshot.get(), n::cookies, cookies);
            Ref path = frame::getattr(self, n::cookies_file);
            Ref dir = frame::getattr(self, n::profile_dir);
            // The sweep comes before the write, so an exception from it goes to the handler and
            // the new snapshot is not written.
            sweep_profile(dir.get(), Sweep::stale);
            write_json(globals, path.get(), snapshot.get());
            // The hint changes only after write_json has returned, so a failed save leaves the
            // earlier hint in place. Saving an empty list is a valid save with count 0 and sets
            // the hint to False.
            frame::setattr(self, n::is_logged_in,
                           frame::boolean(PyList_GET_SIZE(cookies) > 0).get());
            Ref name = frame::getattr(self, n::name);
            log(globals, n::info,
                count_message("Saved ", PyList_GET_SIZE(cookies), name.get()).get());
        },
        [&](frame::Error& e) {
            Ref name = frame::getattr(self, n::name);
            log_failure(globals, n::error, "Failed to save cookies ", name.get(), e);
        });
    return frame::none();
}

Ref load_cookies(frame::Call& call) {
    PyObject* self = call.self();
    PyObject* globals = call.globals();
    Ref path = frame::getattr(self, n::cookies_file);
    // No snapshot is an ordinary case: it gives an empty list with no log line, and the login hint
    // keeps its value.
    if (!frame::truthy(frame::call_method(path.get(), n::exists).get()))
        return frame::new_list();
    Ref result;
    frame::catch_exception(
        [&] {
            Ref data = read_json(globals, path.get());
            Ref missing = frame::new_list();
            // A document without the cookies key is read as an empty list, which gives count 0 and
            // a False hint, not an error.
            Ref value = frame::call_method(data.get(), n::get, n::cookies.get(), missing.get());
            // The size is asked of whatever value the file holds. One without a length, such as
            // null or a number, raises TypeError here, before the hint is touched.
            const Py_ssize_t count = PyObject_Size(value.get());
            if (count < 0)
                frame::raise_pending();
            frame::setattr(self, n::is_logged_in, frame::boolean(count > 0).get());
            Ref name = frame::getattr(self, n::name);
            log(globals, n::info, count_message("Loaded ", count, name.get()).get());
            // Only an exact list is returned; anything else with a length goes to the handler. The
            // hint and the "Loaded" line come before this check, so an object with two keys has
            // set the hint to True by the time the caller gets an empty list.
            if (!PyList_CheckExact(value.get())) {
                Ref type_name = frame::check(PyType_GetName(Py_TYPE(value.get())));
                PyErr_SetObject(PyExc_TypeError,
                                frame::join("Expected list, got ", type_name).get());
                frame::raise_pending();
            }
            result = value;
        },
        [&](frame::Error& e) {
            Ref name = frame::getattr(self, n::name);
            log_failure(globals, n::error, "Failed to load cookies ", name.get(), e);
            // The caller gets a new empty list, the same answer as for a missing snapshot; only
            // the log tells the two apart.
            result = frame::new_list();
        });
    return result;
}

Ref clear_cookies(frame::Call& call) {
    PyObject* self = call.self();
    Ref path = frame::getattr(self, n::cookies_file);
    // A missing snapshot is no error, so clearing twice works. When unlink raises, the sweep, the
    // hint and the log line below are all skipped, and the hint still says what it said before.
    if (frame::truthy(frame::call_method(path.get(), n::exists).get()))
        frame::call_method(path.get(), n::unlink);
    // Cookie values in dead writers' temporary files go too, and in those whose writer cannot
    // be judged by its lock whatever their age (such a save under way loses its rename and
    // reports it). A live writer's save lands after the clear, as if it had started after it.
    Ref dir = frame::getattr(self, n::profile_dir);
    sweep_profile(dir.get(), Sweep::cookie_temps);
    // The hint is cleared last, once the snapshot and the swept temporary files have been dealt
    // with.
    frame::setattr(self, n::is_logged_in, Py_False);
    Ref name = frame::getattr(self, n::name);
    log(call.globals(), n::info, frame::join("Cleared cookies (", name, ")").get());
    return frame::none();
}

constexpr frame::Param self_only[] = {{"self"}};
// Accept::List is what lets save_cookies use the unchecked list macros; loosening it would call
// for a check there.
constexpr frame::Param save_params[] = {
    {"self"},
    {"cookies", "List[Dict[str, Any]]", frame::Accept::List},
};

}  // namespace

const frame::FunctionSpec save_cookies_spec = {
    .name = "save_cookies",
    .qualname = "Sitenest.save_cookies",
    .doc =
        "save_cookies(self, cookies: List[Dict[str, Any]]) -> None\n\n"
        "Store the browser's cookie list as the profile's snapshot \"cookies.json\"\n"
        "(replaced whole; a new file is owner-only) and update the login hint.",
    .params = save_params,
    .return_annotation = "None",
    .impl = save_cookies,
};

const frame::FunctionSpec load_cookies_spec = {
    .name = "load_cookies",
    .qualname = "Sitenest.load_cookies",
    .doc =
        "load_cookies(self) -> List[Dict[str, Any]]\n\n"
        "Return the stored cookie list; an empty list when there is none or it cannot be\n"
        "read.",
    .params = self_only,
    .return_annotation = "List[Dict[str, Any]]",
    .impl = load_cookies,
};

// Unlike saving and loading, clearing has no handler of its own: an error in any step reaches the
// Python caller, who can thus tell that cookies may still be on disk.
const frame::FunctionSpec clear_cookies_spec = {
    .name = "clear_cookies",
    .qualname = "Sitenest.clear_cookies",
    .doc =
        "clear_cookies(self) -> None\n\n"
        "Forget the cookie snapshot and clear the login hint.",
    .params = self_only,
    .return_annotation = "None",
    .impl = clear_cookies,
};

}  // namespace sitenest
