// The operations of SitenestManager: profiles by name, the listing, presets and total size.
#include "manager_ops.h"
#include "frame/call.h"
#include "frame/function.h"
#include "frame/text.h"
#include "listing_walks.h"
#include "log.h"
#include "names.h"
#include "native_listing.h"
#include "size_walk.h"

namespace sitenest {
namespace {
using frame::Accept;
using frame::Param;
using frame::Ref;

// A fresh record through the module's `Sitenest`, looked up at each call.
Ref new_record(PyObject* globals, PyObject* name, PyObject* root) {
    Ref cls = frame::global(globals, n::Sitenest);
    return frame::call(cls.get(), name, root);
}

// Reads base_dir from the instance at each call instead of caching it, so a root reassigned on the
// manager takes effect with the next operation.
Ref root_of(PyObject* self) {
    return frame::getattr(self, n::base_dir);
}

// Python truth of a no-argument method call: the result may be any object, not just a bool, and an
// exception from the method or from the truth test propagates.
bool call_truthy(PyObject* obj, PyObject* method) {
    return frame::truthy(frame::call_method(obj, method).get());
}

// Builds the record straight from the current root. delete_profile and init_presets reach this
// through the instance's get_profile attribute, so an override in a subclass changes them too;
// create_profile and list_profiles call new_record directly and bypass it.
Ref get_profile(frame::Call& call) {
    return new_record(call.globals(), call.arg(1), root_of(call.self()).get());
}

// Makes the directories first, then stores settings, then logs. Nothing is rolled back: if
// update_config raises, what ensure_dirs made stays and the caller gets the exception instead of
// the record.
Ref create_profile(frame::Call& call) {
    PyObject* globals = call.globals();
    PyObject* name = call.arg(1);
    Ref record = new_record(globals, name, root_of(call.self()).get());
    frame::call_method(record.get(), n::ensure_dirs);
    // Only the settings given as non-empty strings are stored; the others keep what the
    // profile's configuration already holds.
    PyObject* const keys[] = {n::display_name, n::login_url, n::detect_url};
    // Slot 0 stays free for PY_VECTORCALL_ARGUMENTS_OFFSET, which lets the callee overwrite the
    // slot before the arguments for a while; slots 1 to 3 take at most three values.
    PyObject* stack[4] = {};
    PyObject* given[3] = {};
    Py_ssize_t count = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // Arguments 0 and 1 are self and name, so keys[i] belongs to argument i + 2. The order of
        // keys must match create_params.
        PyObject* value = call.arg(i + 2);
        if (PyUnicode_GET_LENGTH(value) == 0)
            continue;
        // Packs names and values without gaps. With only login_url given, i = 1 reads argument 3
        // and stores it in given[0] and stack[1], leaving count at 1.
        given[count] = keys[i];
        stack[1 + count++] = value;
    }
    // With no setting given, update_config is not called at all.
    if (count > 0) {
        Ref kwnames = frame::check(PyTuple_New(count));
        // PyTuple_SET_ITEM steals a reference, while given[] holds borrowed ones, hence the
        // Py_NewRef.
        for (Py_ssize_t i = 0; i < count; ++i)
            PyTuple_SET_ITEM(kwnames.get(), i, Py_NewRef(given[i]));
        Ref update = frame::getattr(record.get(), n::update_config);
        // The positional count is zero, with only the offset flag set: every value is a keyword
        // argument, matched by position with kwnames. The values stay borrowed from the call's
        // arguments, which outlive this call.
        frame::check(PyObject_Vectorcall(update.get(), stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         kwnames.get()));
    }
    log(globals, n::info, frame::join("Created profile: ", name).get());
    return record;
}

Ref list_profiles(frame::Call& call) {
    PyObject* globals = call.globals();
    ListingWalks walks(globals);
    Ref root = root_of(call.self());
    if (Ref listed = native_listing(frame::function_module(call.function()), walks, root.get()))
        return listed;
    Ref result = frame::new_list();
    if (!call_truthy(root.get(), n::exists))
        return result;
    Ref listing = frame::call_method(root.get(), n::iterdir);
    Ref entries = frame::check(PySequence_List(listing.get()));
    frame::check_status(PyList_Sort(entries.get()));
    // Index by index: the list is our own and nothing else can reach it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        Ref entry = Ref::borrow(PyList_GET_ITEM(entries.get(), i));
        if (!call_truthy(entry.get(), n::is_dir))
            continue;
        Ref name = frame::getattr(entry.get(), n::name);
        Ref hidden = frame::call_method(name.get(), n::startswith, n::dot.get());
        if (frame::truthy(hidden.get()))
            continue;
        Ref record = new_record(globals, name.get(), root.get());
        if (call_truthy(record.get(), n::is_initialized))
            frame::list_append(result.get(), frame::call_method(record.get(), n::to_dict).get());
    }
    return result;
}

// Both steps are dispatched through Python attributes, and the record's own answer is returned
// unchanged.
Ref delete_profile(frame::Call& call) {
    Ref record = frame::call_method(call.self(), n::get_profile, call.arg(1));
    return frame::call_method(record.get(), n::delete_profile);
}

// Looks the function up in the module globals at each call, so a rebound get_preset_profiles is
// honoured.
Ref presets(PyObject* globals) {
    Ref fn = frame::global(globals, n::get_preset_profiles);
    return frame::call(fn.get());
}

Ref get_preset_names(frame::Call& call) {
    Ref catalogue = presets(call.globals());
    // Copies what iterating the catalogue yields into a new list, so callers can change it without
    // touching the catalogue.
    return frame::check(PySequence_List(catalogue.get()));
}

// Returns only the names handled by this call; profiles already initialized are passed over. If
// one preset raises, the loop stops and directories made for earlier presets remain.
Ref init_presets(frame::Call& call) {
    PyObject* globals = call.globals();
    Ref catalogue = presets(globals);
    Ref created = frame::new_list();
    Ref it = frame::check(PyObject_GetIter(catalogue.get()));
    while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
        Ref record = frame::call_method(call.self(), n::get_profile, name.get());
        if (call_truthy(record.get(), n::is_initialized))
            continue;
        frame::call_method(record.get(), n::ensure_dirs);
        // Added only once ensure_dirs has returned, so a name in the result means that step
        // succeeded.
        frame::list_append(created.get(), name.get());
        log(globals, n::info, frame::join("Initialized preset profile: ", name).get());
    }
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart. Without this check a failed iteration would look like a complete one.
    if (PyErr_Occurred())
        frame::raise_pending();
    return created;
}

Ref get_total_size_mb(frame::Call& call) {
    Ref root = root_of(call.self());
    // Every regular file below the root, hidden ones and those directly in it included.
    const bool exists = call_truthy(root.get(), n::exists);
    Ref total = exists ? total_bytes(call.globals(), root.get(), Tally::manager)
                       : frame::check(PyFloat_FromDouble(0.0));
    Ref mib = frame::from_long(1048576);
    return frame::check(PyNumber_TrueDivide(total.get(), mib.get()));
}

constexpr Param self_only[] = {{"self"}};
constexpr Param name_params[] = {{"self"}, {"name", "str", Accept::Str}};
// An omitted setting defaults to "", which create_profile treats the same as an explicit empty
// string: not stored.
constexpr Param create_params[] = {
    {"self"},
    {"name", "str", Accept::Str},
    {"display_name", "str", Accept::Str, frame::default_str("")},
    {"login_url", "str", Accept::Str, frame::default_str("")},
    {"detect_url", "str", Accept::Str, frame::default_str("")},
};

}  // namespace

// A const object at namespace scope has internal linkage by default; the extern declarations in
// manager_ops.h are what make these descriptions visible to the class builder in manager.cpp.
const frame::FunctionSpec manager_get_profile_spec = {
    .name = "get_profile",
    .qualname = "SitenestManager.get_profile",
    .doc =
        "get_profile(self, name) -> Sitenest\n\n"
        "Return a fresh record of the named profile; nothing is created on disk.",
    .params = name_params,
    .return_annotation = "Sitenest",
    .impl = get_profile,
};

const frame::FunctionSpec manager_create_profile_spec = {
    .name = "create_profile",
    .qualname = "SitenestManager.create_profile",
    .doc =
        "create_profile(self, name, display_name='', login_url='', detect_url='') -> "
        "Sitenest\n\n"
        "Create the profile's directory and store the settings given as non-empty strings.",
    .params = create_params,
    .return_annotation = "Sitenest",
    .impl = create_profile,
};

const frame::FunctionSpec manager_list_profiles_spec = {
    .name = "list_profiles",
    .qualname = "SitenestManager.list_profiles",
    .doc =
        "list_profiles(self) -> List[Dict[str, Any]]\n\n"
        "Describe every profile whose directory holds something, in sorted order.",
    .params = self_only,
    .return_annotation = "List[Dict[str, Any]]",
    .impl = list_profiles,
};

const frame::FunctionSpec manager_delete_profile_spec = {
    .name = "delete_profile",
    .qualname = "SitenestManager.delete_profile",
    .doc =
        "delete_profile(self, name) -> bool\n\n"
        "Remove the named profile's directory; True also when there was nothing to remove.",
    .params = name_params,
    .return_annotation = "bool",
    .impl = delete_profile,
};

const frame::FunctionSpec manager_get_preset_names_spec = {
    .name = "get_preset_names",
    .qualname = "SitenestManager.get_preset_names",
    .doc =
        "get_preset_names(self) -> List[str]\n\n"
        "Return the names of the preset catalogue, in catalogue order.",
    .params = self_only,
    .return_annotation = "List[str]",
    .impl = get_preset_names,
};

const frame::FunctionSpec manager_init_presets_spec = {
    .name = "init_presets",
    .qualname = "SitenestManager.init_presets",
    .doc =
        "init_presets(self) -> List[str]\n\n"
        "Create the directory of every preset profile that holds nothing yet and return\n"
        "their names.",
    .params = self_only,
    .return_annotation = "List[str]",
    .impl = init_presets,
};

const frame::FunctionSpec manager_get_total_size_mb_spec = {
    .name = "get_total_size_mb",
    .qualname = "SitenestManager.get_total_size_mb",
    .doc =
        "get_total_size_mb(self) -> float\n\n"
        "Return the size of every file below the root, in mebibytes, unrounded.",
    .params = self_only,
    .return_annotation = "float",
    .impl = get_total_size_mb,
};

}  // namespace sitenest
