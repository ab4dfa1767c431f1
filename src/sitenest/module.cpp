// Module `core.sitenest`: the exec slot runs the module body, binding names in order.
#include <Python.h>

#include "catalogue.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/module.h"
#include "manager.h"
#include "names.h"
#include "record.h"

namespace sitenest {
namespace {
using frame::bind;
using frame::Ref;

// Fills the module namespace that the functions and methods later search at call time: log() finds
// "logger" here, and the path code finds "Path", "os" and "json". Rebinding one of these names
// therefore changes later calls.
void body(PyObject* m) {
    bind(m, "json", frame::import("json"));
    bind(m, "os", frame::import("os"));
    bind(m, "shutil", frame::import("shutil"));
    bind(m, "time", frame::import("time"));
    bind(m, "Path", frame::import_from("pathlib", n::Path));
    // Bound for the module's namespace; the annotations in the function descriptions are strings
    // using these names, such as "List[Dict[str, Any]]".
    for (const char* name : {"Any", "Dict", "List", "Optional"}) {
        Ref typing_name = frame::from_utf8(name);
        bind(m, name, frame::import_from("typing", typing_name.get()));
    }
    Ref get_logger_name = frame::from_utf8("get_logger");
    Ref get_logger = frame::import_from("core.logger", get_logger_name.get());
    bind(m, "get_logger", get_logger);
    // Must follow the get_logger import, since the logger is created by calling it.
    bind(m, "logger",
         frame::call(get_logger.get(), frame::from_utf8("quolvat.core.sitenest").get()));
    bind(m, "_PRESET_PROFILES_CACHE", frame::none());
    frame::bind_function(m, get_preset_profiles_spec);
    bind(m, "PRESET_PROFILES", frame::new_dict());
    bind(m, "Sitenest", make_sitenest_class(m));
    bind(m, "SitenestManager", make_manager_class(m));
    // None marks the shared manager as not built yet; get_sitenest_manager() tests for it and
    // replaces it on first use.
    bind(m, "_profile_manager", frame::none());
    frame::bind_function(m, get_sitenest_manager_spec);
}

PyModuleDef def = frame::module_def(
    "sitenest", "One browser profile per website: directories, settings and cookie snapshots.",
    frame::module_slots<body>);

}  // namespace
}  // namespace sitenest

// Multi-phase initialization: this returns only the definition, and the import system then creates
// the module and runs body through its slots.
PyMODINIT_FUNC PyInit_sitenest() {
    return PyModuleDef_Init(&sitenest::def);
}
