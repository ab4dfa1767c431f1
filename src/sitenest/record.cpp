// Class Sitenest: the class itself and the construction of a profile record.
#include "record.h"

#include "frame/call.h"
#include "frame/module.h"
#include "frame/text.h"
#include "json_file.h"
#include "names.h"
#include "record_log.h"
#include "record_methods.h"

namespace sitenest {
namespace {
using frame::Ref;

[[noreturn]] void raise_value_error(const Ref& message) {
    PyErr_SetObject(PyExc_ValueError, message.get());
    frame::raise_pending();
}

// ".." anywhere, "/", a backslash, the empty name; and ".", which would name the root itself
// (its record would measure, and its deletion remove, every profile).
bool refused_name(PyObject* name) {
    for (const char* part : {"..", "/", "\\"}) {
        Ref needle = frame::from_utf8(part);
        if (frame::check_status(PyUnicode_Contains(name, needle.get())))
            return true;
    }
    return PyUnicode_GET_LENGTH(name) == 0 || PyUnicode_EqualToUTF8(name, ".");
}

Ref join_path(PyObject* dir, PyObject* name) {
    return frame::check(PyNumber_TrueDivide(dir, name));
}

// Step 9: "config.json" overrides the settings; a store that is not an object is not kept.
void load_config_file(PyObject* self, PyObject* globals, PyObject* name) {
    frame::catch_exception(
        [&] {
            Ref path = frame::getattr(self, n::config_file);
            if (!frame::truthy(frame::call_method(path.get(), n::exists).get()))
                return;
            Ref store = read_json(globals, path.get());
            PyObject* keys[] = {n::display_name, n::login_url, n::detect_url};
            Ref values[3];
            for (int i = 0; i < 3; ++i) {
                Ref current = frame::getattr(self, keys[i]);
                values[i] = frame::call_method(store.get(), n::get, keys[i], current.get());
            }
            frame::setattr(self, n::custom_config, store.get());
            for (int i = 0; i < 3; ++i)
                frame::setattr(self, keys[i], values[i].get());
        },
        [&](frame::Error& e) {
            log_failure(globals, n::warning, "Failed to load profile config ", name, e);
        });
}

Ref init(frame::Call& call) {
    PyObject* self = call.self();
    PyObject* name = call.arg(1);
    PyObject* base_dir = call.arg(2);
    PyObject* config = call.arg(3);
    PyObject* globals = call.globals();
    if (refused_name(name))
        raise_value_error(frame::join("Invalid profile name: ", name));
    frame::setattr(self, n::name, name);
    frame::setattr(self, n::base_dir, base_dir);
    Ref joined = join_path(base_dir, name);
    Ref profile_dir = frame::call_method(joined.get(), n::resolve);
    frame::setattr(self, n::profile_dir, profile_dir.get());

    // Inside the root by whole path components, never by a common string prefix.
    Ref root = frame::call_method(base_dir, n::resolve);
    Ref inside = frame::call_method(profile_dir.get(), n::is_relative_to, root.get());
    if (!frame::truthy(inside.get()))
        raise_value_error(
            frame::join("Profile name '", name, "' causes path escape: ", profile_dir));

    frame::setattr(self, n::user_data_dir, join_path(profile_dir.get(), n::user_data).get());
    frame::setattr(self, n::cookies_file, join_path(profile_dir.get(), n::cookies_json).get());
    frame::setattr(self, n::config_file, join_path(profile_dir.get(), n::config_json).get());

    Ref get_presets = frame::global(globals, n::get_preset_profiles);
    Ref presets = frame::call(get_presets.get());
    Ref no_entry = frame::new_dict();
    Ref preset = frame::call_method(presets.get(), n::get, name, no_entry.get());
    // A non-empty config replaces the preset entry as a whole.
    const bool use_config = config != Py_None && PyDict_GET_SIZE(config) > 0;
    PyObject* base = use_config ? config : preset.get();
    Ref empty = frame::from_utf8("");
    Ref display = frame::call_method(base, n::get, n::display_name.get(), name);
    frame::setattr(self, n::display_name, display.get());
    Ref login = frame::call_method(base, n::get, n::login_url.get(), empty.get());
    frame::setattr(self, n::login_url, login.get());
    Ref detect = frame::call_method(base, n::get, n::detect_url.get(), empty.get());
    frame::setattr(self, n::detect_url, detect.get());

    frame::setattr(self, n::custom_config, frame::new_dict().get());
    load_config_file(self, globals, name);
    frame::setattr(self, n::is_logged_in, Py_None);
    return frame::none();
}

constexpr frame::Param init_params[] = {
    {"self"},
    {"name", "str", frame::Accept::Str},
    {"base_dir", "Path", frame::Accept::Any},
    {"config", "Optional[Dict]", frame::Accept::OptDict, frame::default_none},
};

}  // namespace

const frame::FunctionSpec sitenest_init_spec = {
    .name = "__init__",
    .qualname = "Sitenest.__init__",
    .doc =
        "__init__(self, name: str, base_dir: Path, config: Optional[Dict] = None)\n\n"
        "Record of the profile `name` under the root `base_dir`. Refuses names that are\n"
        "empty or hold \"..\", \"/\" or a backslash (and \".\"), and names whose resolved\n"
        "directory lies outside the root. Display settings come from \"config.json\",\n"
        "then `config` (or the preset entry when `config` is None or empty), then the\n"
        "defaults. Creates nothing on disk.",
    .params = init_params,
    .return_annotation = nullptr,
    .impl = init,
};

Ref make_sitenest_class(PyObject* module) {
    return frame::make_class(
        module, "Sitenest",
        "Sitenest(name, base_dir, config=None)\n\n"
        "Browser profile of one website: its directory under the profile root, its display\n"
        "settings, its size on disk and its cookie snapshot.",
        {&sitenest_init_spec, &ensure_dirs_spec, &is_initialized_spec, &get_size_mb_spec,
         &save_cookies_spec, &load_cookies_spec, &update_config_spec, &clear_cookies_spec,
         &delete_profile_spec, &to_dict_spec, &release_stale_lock_spec});
}

}  // namespace sitenest
