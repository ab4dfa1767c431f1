// Class SitenestManager (its constructor settles the root) and get_sitenest_manager().
#include "manager.h"

#include "frame/call.h"
#include "frame/module.h"
#include "frame/text.h"
#include "log.h"
#include "manager_ops.h"
#include "names.h"

namespace sitenest {
namespace {
using frame::Param;
using frame::Ref;

// left / right, as the `/` operator of paths.
Ref slash(PyObject* left, PyObject* right) {
    return frame::check(PyNumber_TrueDivide(left, right));
}

// The data directory named by the host settings file, or an empty Ref when the file names
// none. Every failure here raises; the caller falls back to the default.
Ref settings_data_dir(PyObject* globals, PyObject* path_cls, PyObject* home, PyObject* settings) {
    Ref read_text = frame::getattr(settings, n::read_text);
    Ref kw = frame::check(PyTuple_Pack(1, n::encoding.get()));
    Ref text = frame::call_kw(read_text.get(), {}, kw.get(), {n::utf_8.get()});
    Ref json = frame::global(globals, n::json);
    Ref parsed = frame::call_method(json.get(), n::loads, text.get());
    Ref value = frame::call_method(parsed.get(), n::get, n::data_dir.get(), n::empty.get());
    if (!frame::truthy(value.get()))
        return {};
    Ref os = frame::global(globals, n::os);
    Ref os_path = frame::getattr(os.get(), n::path);
    Ref expanded = frame::call_method(os_path.get(), n::expanduser, value.get());
    Ref absolute = frame::call_method(os_path.get(), n::isabs, expanded.get());
    if (!frame::truthy(absolute.get()))
        expanded = frame::str_of(slash(home, expanded.get()).get());
    return frame::call(path_cls, expanded.get());
}

// "sitenests" under the host's data directory: the one the settings file names, else
// ".quolvat" under the home directory. A settings file that cannot be used is ignored.
Ref default_root(PyObject* globals, PyObject* path_cls) {
    Ref home = frame::call_method(path_cls, n::home);
    Ref data_dir = slash(home.get(), n::quolvat_dir);
    Ref settings = slash(data_dir.get(), n::config_json);
    if (frame::truthy(frame::call_method(settings.get(), n::exists).get())) {
        frame::catch_exception(
            [&] {
                if (Ref named = settings_data_dir(globals, path_cls, home.get(), settings.get()))
                    data_dir = std::move(named);
            },
            [](frame::Error&) {});
    }
    return slash(data_dir.get(), n::sitenests);
}

Ref init(frame::Call& call) {
    PyObject* globals = call.globals();
    PyObject* self = call.self();
    PyObject* base_dir = call.arg(1);
    Ref path_cls = frame::global(globals, n::Path);
    // A caller's root is taken literally: no "~" expansion, nothing appended.
    Ref root = base_dir != Py_None && PyUnicode_GET_LENGTH(base_dir) > 0
                   ? frame::call(path_cls.get(), base_dir)
                   : default_root(globals, path_cls.get());
    frame::setattr(self, n::base_dir, root.get());
    Ref mkdir = frame::getattr(root.get(), n::mkdir);
    Ref kw = frame::check(PyTuple_Pack(2, n::parents.get(), n::exist_ok.get()));
    frame::call_kw(mkdir.get(), {}, kw.get(), {Py_True, Py_True});
    log(globals, n::debug, frame::join("Profile manager initialized: ", root).get());
    return frame::none();
}

constexpr Param init_params[] = {
    {"self"},
    {"base_dir", "Optional[str]", frame::Accept::OptStr, frame::default_none},
};
const frame::FunctionSpec init_spec = {
    .name = "__init__",
    .qualname = "SitenestManager.__init__",
    .doc =
        "__init__(self, base_dir=None)\n\n"
        "Settle the root directory and create it. A non-empty base_dir is used as given;\n"
        "otherwise the root is \"sitenests\" under the host's data directory.",
    .params = init_params,
    .return_annotation = nullptr,
    .impl = init,
};

Ref get_sitenest_manager(frame::Call& call) {
    PyObject* globals = call.globals();
    Ref current = frame::global(globals, n::profile_manager);
    if (current.get() == Py_None) {
        // Bound only after a successful construction, so a failure is retried next time.
        Ref cls = frame::global(globals, n::SitenestManager);
        Ref manager = frame::call(cls.get());
        frame::dict_set(globals, n::profile_manager, manager.get());
    }
    return frame::global(globals, n::profile_manager);
}

}  // namespace

frame::Ref make_manager_class(PyObject* module) {
    return frame::make_class(
        module, "SitenestManager",
        "SitenestManager(base_dir=None)\n\n"
        "Manager of all browser profiles under one root directory: finds, creates, lists and\n"
        "deletes profiles, seeds the preset profiles and sums their disk use.",
        {&init_spec, &manager_get_profile_spec, &manager_create_profile_spec,
         &manager_list_profiles_spec, &manager_delete_profile_spec, &manager_get_preset_names_spec,
         &manager_init_presets_spec, &manager_get_total_size_mb_spec});
}

const frame::FunctionSpec get_sitenest_manager_spec = {
    .name = "get_sitenest_manager",
    .qualname = "get_sitenest_manager",
    .doc =
        "get_sitenest_manager() -> SitenestManager\n\n"
        "Return the shared profile manager, creating it with the default root on first use.",
    .params = {},
    .return_annotation = "SitenestManager",
    .impl = get_sitenest_manager,
};

}  // namespace sitenest
