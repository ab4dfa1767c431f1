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

void body(PyObject* m) {
    frame::init_frame(m);
    bind(m, "json", frame::import("json"));
    bind(m, "os", frame::import("os"));
    bind(m, "shutil", frame::import("shutil"));
    bind(m, "time", frame::import("time"));
    bind(m, "Path", frame::import_from("pathlib", n::Path));
    for (const char* name : {"Any", "Dict", "List", "Optional"}) {
        Ref typing_name = frame::from_utf8(name);
        bind(m, name, frame::import_from("typing", typing_name.get()));
    }
    Ref get_logger_name = frame::from_utf8("get_logger");
    Ref get_logger = frame::import_from("core.logger", get_logger_name.get());
    bind(m, "get_logger", get_logger);
    bind(m, "logger", frame::call(get_logger.get(), frame::from_utf8("quolvat.core.sitenest").get()));
    bind(m, "_PRESET_PROFILES_CACHE", frame::none());
    frame::bind_function(m, get_preset_profiles_spec);
    bind(m, "PRESET_PROFILES", frame::new_dict());
    bind(m, "Sitenest", make_sitenest_class(m));
    bind(m, "SitenestManager", make_manager_class(m));
    bind(m, "_profile_manager", frame::none());
    frame::bind_function(m, get_sitenest_manager_spec);
}

int exec(PyObject* m) noexcept {
    return frame::boundary(-1, [&] {
        body(m);
        return 0;
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    // Types and caches live in module state, but Names are process-wide statics.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "sitenest",
    .m_doc = "One browser profile per website: directories, settings and cookie snapshots.",
    .m_size = sizeof(frame::ModuleState),
    .m_methods = nullptr,
    .m_slots = slots,
    .m_traverse = frame::module_traverse,
    .m_clear = frame::module_clear,
    .m_free = frame::module_free,
};

}  // namespace
}  // namespace sitenest

PyMODINIT_FUNC PyInit_sitenest() { return PyModuleDef_Init(&sitenest::def); }
