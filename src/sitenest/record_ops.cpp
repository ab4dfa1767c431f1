// Class Sitenest: directory, measurement, settings, deletion and description of a profile.
#include "frame/call.h"
#include "frame/text.h"
#include "json_file.h"
#include "leftovers.h"
#include "log.h"
#include "names.h"
#include "record_log.h"
#include "record_methods.h"
#include "size_walk.h"

namespace sitenest {
namespace {
using frame::Ref;

// Directories the profile store creates hold credentials: owner only.
constexpr long long private_dir_mode = 0700;

// path.mkdir(mode); a directory already standing there is no error.
void make_dir(PyObject* path, PyObject* mode) {
    frame::catch_exception([&] { frame::call_method(path, n::mkdir, mode); },
                           [&](frame::Error& e) {
                               if (!e.matches(PyExc_OSError) ||
                                   !frame::truthy(frame::call_method(path, n::is_dir).get()))
                                   throw std::move(e);
                           });
}

// mkdir(parents=True, exist_ok=True) as pathlib does it, except that the parents it creates
// get `mode` as well.
void make_dirs(PyObject* path, PyObject* mode) {
    frame::catch_exception(
        [&] { frame::call_method(path, n::mkdir, mode); },
        [&](frame::Error& e) {
            if (e.matches(PyExc_FileNotFoundError)) {
                Ref parent = frame::getattr(path, n::parent);
                if (frame::check_status(PyObject_RichCompareBool(parent.get(), path, Py_EQ)))
                    throw std::move(e);
                make_dirs(parent.get(), mode);
                make_dir(path, mode);
                return;
            }
            if (!e.matches(PyExc_OSError) ||
                !frame::truthy(frame::call_method(path, n::is_dir).get()))
                throw std::move(e);
        });
}

Ref ensure_dirs(frame::Call& call) {
    Ref dir = frame::getattr(call.self(), n::profile_dir);
    Ref mode = frame::from_long(private_dir_mode);
    make_dirs(dir.get(), mode.get());
    return frame::none();
}

Ref is_initialized(frame::Call& call) {
    Ref dir = frame::getattr(call.self(), n::profile_dir);
    if (!frame::truthy(frame::call_method(dir.get(), n::is_dir).get()))
        return frame::boolean(false);
    bool found = false;
    frame::catch_exception(
        [&] {
            Ref os = frame::global(call.globals(), n::os);
            Ref it = frame::call_method(os.get(), n::scandir, dir.get());
            // One entry settles it, unless it is a writer's leftover temporary file. The
            // iterator closes itself at an error or at the end.
            while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
                if (is_leftover(frame::getattr(entry.get(), n::name).get()))
                    continue;
                found = true;
                frame::call_method(it.get(), n::close);
                break;
            }
            if (!found && PyErr_Occurred())
                frame::raise_pending();
        },
        [&](frame::Error& e) {
            if (!e.matches(PyExc_OSError))
                throw std::move(e);
            found = false;
        });
    return frame::boolean(found);
}

Ref get_size_mb(frame::Call& call) {
    Ref dir = frame::getattr(call.self(), n::profile_dir);
    if (!frame::truthy(frame::call_method(dir.get(), n::exists).get()))
        return frame::check(PyFloat_FromDouble(0.0));
    Ref total = total_bytes(call.globals(), dir.get(), Tally::record);
    Ref mib = frame::from_long(1048576);
    return frame::check(PyNumber_TrueDivide(total.get(), mib.get()));
}

Ref update_config(frame::Call& call) {
    PyObject* self = call.self();
    PyObject* kwargs = call.kwargs();
    PyObject* globals = call.globals();
    Ref store = frame::getattr(self, n::custom_config);
    frame::call_method(store.get(), n::update, kwargs);
    frame::call_method(self, n::ensure_dirs);
    frame::catch_exception(
        [&] {
            Ref path = frame::getattr(self, n::config_file);
            Ref current = frame::getattr(self, n::custom_config);
            Ref dir = frame::getattr(self, n::profile_dir);
            sweep_profile(dir.get(), Sweep::stale);
            write_json(globals, path.get(), current.get());
            for (PyObject* key : {n::display_name.get(), n::login_url.get(), n::detect_url.get()})
                if (Ref value = frame::dict_get(kwargs, key))
                    frame::setattr(self, key, value.get());
        },
        [&](frame::Error& e) {
            Ref name = frame::getattr(self, n::name);
            log_failure(globals, n::error, "Failed to update profile config ", name.get(), e);
        });
    return frame::none();
}

Ref delete_profile(frame::Call& call) {
    PyObject* self = call.self();
    PyObject* globals = call.globals();
    bool deleted = false;
    frame::catch_exception(
        [&] {
            Ref dir = frame::getattr(self, n::profile_dir);
            if (frame::truthy(frame::call_method(dir.get(), n::exists).get())) {
                Ref shutil = frame::global(globals, n::shutil);
                frame::call_method(shutil.get(), n::rmtree, dir.get());
            }
            Ref name = frame::getattr(self, n::name);
            log(globals, n::info, frame::join("Deleted profile: ", name).get());
            deleted = true;
        },
        [&](frame::Error& e) {
            Ref name = frame::getattr(self, n::name);
            log_failure(globals, n::error, "Failed to delete profile ", name.get(), e);
        });
    return frame::boolean(deleted);
}

Ref to_dict(frame::Call& call) {
    PyObject* self = call.self();
    Ref info = frame::new_dict();
    for (PyObject* key :
         {n::name.get(), n::display_name.get(), n::login_url.get(), n::detect_url.get()})
        frame::dict_set(info.get(), key, frame::getattr(self, key).get());
    frame::dict_set(info.get(), n::initialized, frame::call_method(self, n::is_initialized).get());
    Ref size = frame::call_method(self, n::get_size_mb);
    Ref round = frame::global(call.globals(), n::round);
    Ref digits = frame::from_long(2);
    frame::dict_set(info.get(), n::size_mb,
                    frame::call(round.get(), size.get(), digits.get()).get());
    Ref cookies = frame::getattr(self, n::cookies_file);
    frame::dict_set(info.get(), n::has_cookies, frame::call_method(cookies.get(), n::exists).get());
    return info;
}

constexpr frame::Param self_only[] = {{"self"}};

}  // namespace

const frame::FunctionSpec ensure_dirs_spec = {
    .name = "ensure_dirs",
    .qualname = "Sitenest.ensure_dirs",
    .doc =
        "ensure_dirs(self) -> None\n\n"
        "Create the profile directory and any missing parents (owner-only); an existing\n"
        "directory is kept as it is. \"user_data\" is left to the browser.",
    .params = self_only,
    .return_annotation = "None",
    .impl = ensure_dirs,
};

const frame::FunctionSpec is_initialized_spec = {
    .name = "is_initialized",
    .qualname = "Sitenest.is_initialized",
    .doc =
        "is_initialized(self) -> bool\n\n"
        "Whether the profile directory exists and holds at least one entry (a temporary\n"
        "file that a killed writer left does not count).",
    .params = self_only,
    .return_annotation = "bool",
    .impl = is_initialized,
};

const frame::FunctionSpec get_size_mb_spec = {
    .name = "get_size_mb",
    .qualname = "Sitenest.get_size_mb",
    .doc =
        "get_size_mb(self) -> float\n\n"
        "Total size of the regular files beneath the profile directory, in MiB, unrounded;\n"
        "0.0 without a directory.",
    .params = self_only,
    .return_annotation = "float",
    .impl = get_size_mb,
};

const frame::FunctionSpec update_config_spec = {
    .name = "update_config",
    .qualname = "Sitenest.update_config",
    .doc =
        "update_config(self, **kwargs) -> None\n\n"
        "Merge the keyword arguments into the profile's settings, write them to\n"
        "\"config.json\" and apply display_name, login_url and detect_url.",
    .params = self_only,
    .return_annotation = "None",
    .impl = update_config,
    .varkw = "kwargs",
};

const frame::FunctionSpec delete_profile_spec = {
    .name = "delete_profile",
    .qualname = "Sitenest.delete_profile",
    .doc =
        "delete_profile(self) -> bool\n\n"
        "Remove the profile directory with everything in it; False when that fails.",
    .params = self_only,
    .return_annotation = "bool",
    .impl = delete_profile,
};

const frame::FunctionSpec to_dict_spec = {
    .name = "to_dict",
    .qualname = "Sitenest.to_dict",
    .doc =
        "to_dict(self) -> Dict[str, Any]\n\n"
        "Describe the profile: name, display settings, initialized, size_mb (rounded to\n"
        "two digits) and has_cookies.",
    .params = self_only,
    .return_annotation = "Dict[str, Any]",
    .impl = to_dict,
};

}  // namespace sitenest
