// get_preset_profiles(): the host's site list turned into preset records, loaded once.
#include "catalogue.h"

#include "frame/call.h"
#include "frame/text.h"
#include "log.h"
#include "names.h"

namespace sitenest {
namespace {
using frame::Ref;

// The preset record of one site: display name, login URL, detection URL, in this order.
Ref preset_record(PyObject* site) {
    // The display name is required: a failed lookup raises and ends the whole load, while the URLs
    // below have defaults.
    Ref display = frame::check(PyObject_GetItem(site, n::display_name));
    Ref login = frame::call_method(site, n::get, n::login_url.get(), n::empty.get());
    Ref home = frame::call_method(site, n::get, n::home_url.get(), n::empty.get());
    // The fallback applies only when the key is absent: a site without detect_url gets its
    // home_url, but one whose detect_url is present and blank keeps the blank.
    Ref detect = frame::call_method(site, n::get, n::detect_url.get(), home.get());
    Ref rec = frame::new_dict();
    frame::dict_set(rec.get(), n::display_name, display.get());
    frame::dict_set(rec.get(), n::login_url, login.get());
    frame::dict_set(rec.get(), n::detect_url, detect.get());
    return rec;
}

Ref load(PyObject* globals) {
    Ref get_hostroll = frame::import_from("core.hostroll", n::get_hostroll);
    Ref roll = frame::call(get_hostroll.get());
    Ref sites = frame::call_method(roll.get(), n::list_sites);
    Ref cache = frame::new_dict();
    // The dict goes into the module globals before it is filled, so a call that arrives during the
    // loop finds it there and does not start a second load. It may see only some of the sites.
    frame::dict_set(globals, n::preset_cache, cache.get());
    Ref it = frame::check(PyObject_GetIter(sites.get()));
    while (Ref site = Ref::steal(PyIter_Next(it.get()))) {
        Ref rec = preset_record(site.get());
        Ref name = frame::check(PyObject_GetItem(site.get(), n::name));
        // Sites are keyed by name and a later duplicate replaces the earlier one, so three sites
        // of which two share a name give two records, and the log line says 2.
        frame::dict_set(cache.get(), name.get(), rec.get());
    }
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells a
    // finished list from a broken one.
    if (PyErr_Occurred())
        frame::raise_pending();
    frame::Text t;
    t << "Loaded ";
    t.decimal(PyDict_GET_SIZE(cache.get()));
    t << " preset profiles from Hostroll";
    log(globals, n::debug, t.finish().get());
    return cache;
}

Ref get_preset_profiles(frame::Call& call) {
    PyObject* globals = call.globals();
    Ref cache = frame::global(globals, n::preset_cache);
    // None means not loaded yet. An empty dict counts as loaded and is returned as it is.
    if (cache.get() != Py_None) {
        if (!PyDict_Check(cache.get()))
            frame::raise_format(PyExc_TypeError, "Expected %s, got %.200s", "dict",
                                Py_TYPE(cache.get())->tp_name);
        // Callers get the cached dict itself and not a copy, so a change made by one is seen by
        // the others.
        return cache;
    }
    Ref result;
    frame::catch_exception(
        [&] { result = load(globals); },
        [&](frame::Error& e) {
            Ref text = frame::str_of(e.value());
            log(globals, n::warning,
                frame::join("Failed to load from Hostroll, using empty presets: ", text).get());
            // A fresh dict replaces whatever load() had stored, so a half-filled catalogue does
            // not stay behind. As it is not None, later calls return it without trying again.
            result = frame::new_dict();
            frame::dict_set(globals, n::preset_cache, result.get());
        });
    return result;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; the extern declaration in
// catalogue.h, included above, is what lets other files link to this one.
const frame::FunctionSpec get_preset_profiles_spec = {
    .name = "get_preset_profiles",
    .qualname = "get_preset_profiles",
    .doc =
        "get_preset_profiles() -> Dict[str, Dict[str, str]]\n\n"
        "Return the preset catalogue built from the host's site list, loading it on the\n"
        "first call and keeping it for the life of the process.",
    .params = {},
    .return_annotation = "Dict[str, Dict[str, str]]",
    .impl = get_preset_profiles,
};

}  // namespace sitenest
