// Module `shipwarden`: the exec slot runs the module body, binding names in order.
#include <Python.h>

#include "contract/watch.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/module.h"
#include "functions.h"
#include "git/secrets.h"
#include "git/stop.h"
#include "names.h"
#include "ops/hooks.h"
#include "settings.h"

namespace shipwarden {
namespace {
using frame::bind;
using frame::Ref;

// Runs the module's whole start-up as one exec function. The built-in print is captured and the
// per-module objects for hooks, stop state and secrets are created first, then the Python-visible
// globals and functions are bound. Defaults taken from the environment are read while the module
// executes, so a later change of a variable does not alter them. Under the name __main__ the same
// function ends by calling main, so whatever main looks up in the module has to be bound before
// that point.
constexpr const char* code_host = "github.com";

Ref str_tuple(std::initializer_list<const char*> items) {
    Ref t = frame::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals the reference, hence release(). If a conversion throws midway, the
    // tuple is freed with its remaining slots still null, which tuple deallocation accepts.
    for (const char* s : items)
        PyTuple_SET_ITEM(t.get(), i++, frame::from_utf8(s).release());
    return t;
}

// The fallback applies only when the variable is absent; one set to an empty string yields that
// empty string.
Ref environ_get(PyObject* os, const char* key, const char* fallback) {
    Ref environ = frame::getattr(os, n::environ);
    return frame::call_method(environ.get(), n::get, frame::from_utf8(key).get(),
                              frame::from_utf8(fallback).get());
}

void body(PyObject* m) {
    // `print` is taken from the built-ins once, at initialisation.
    Ref builtins = frame::check(PyEval_GetFrameBuiltins());
    Ref print = frame::dict_get(builtins.get(), frame::from_utf8("print").get());
    if (!print)
        frame::raise(PyExc_RuntimeError, "builtins has no print");
    // release() hands this function's reference over to the module state's slot.
    frame::state(m).extra[print_builtin] = print.release();
    init_module_hooks(m);
    init_stop_state(m);
    init_secrets(m);

    bind(m, "asyncio", frame::import("asyncio"));
    Ref os = frame::import("os");
    bind(m, "os", os);
    bind(m, "subprocess", frame::import("subprocess"));
    bind(m, "sys", frame::import("sys"));
    bind(m, "time", frame::import("time"));
    bind(m, "Path", frame::import_from("pathlib", frame::from_utf8("Path").get()));
    bind(m, "DEFAULT_INTERVAL", frame::from_long(180));
    bind(m, "DEFAULT_REPO", environ_get(os.get(), setting::repo.name, setting::repo.fallback));
    bind(m, "DEFAULT_BRANCH",
         environ_get(os.get(), setting::branch.name, setting::branch.fallback));
    // A file named requirements.txt ends with an entry of this tuple and with .txt from the next
    // one, so code that tests both by suffix depends on which it tries first.
    bind(m, "RESTART_TRIGGER_PATTERNS", str_tuple({".py", ".so", ".json", "requirements.txt"}));
    bind(m, "NO_RESTART_PATTERNS",
         str_tuple({".md", ".png", ".jpg", ".gif", ".txt", "Dockerfile"}));
    // Stays None until a token is found to apply; decide_credentials stores only the environment's
    // token here, not one from a file.
    bind(m, "origin_credential", frame::none());
    bind(m, "_CODE_HOST", frame::from_utf8(code_host));
    for (const frame::FunctionSpec* spec :
         {&log_spec, &run_git_spec, &get_local_head_spec, &get_remote_head_spec,
          &get_changed_files_spec, &should_restart_spec, &trigger_restart_spec, &watch_loop_spec,
          &main_spec})
        frame::bind_function(m, *spec);
    mark_coroutine_functions(m);
    // Private: what the shipwarden-status command calls.
    for (const frame::FunctionSpec* spec :
         {&status_read_spec, &status_verdict_spec, &status_describe_spec, &status_duration_spec,
          &status_age_spec, &status_start_ticks_spec, &status_template_spec})
        frame::bind_function(m, *spec);
    // Private: the stop wrapper's entry, the start-up commands' functions (the crash-loop
    // rollback's hooks, self-heal's repair), the table of settings.
    for (const frame::FunctionSpec* spec :
         {&watch_spec, &before_start_spec, &after_exit_spec, &release_held_back_spec,
          &repair_at_start_spec, &settings_spec})
        frame::bind_function(m, *spec);

    Ref name = frame::check(PyModule_GetNameObject(m));
    // main runs inside the exec slot, so the module's execution does not finish before main
    // returns.
    if (PyUnicode_EqualToUTF8(name.get(), "__main__")) {
        Ref main = frame::getattr(m, n::main);
        frame::call(main.get());
    }
}

PyModuleDef def = frame::module_def(
    "shipwarden",
    "Deploy watcher: follows the remote branch of a git working copy and restarts the\n"
    "container's process group when new code arrives.",
    frame::module_slots<body>);

}  // namespace
}  // namespace shipwarden

// Multi-phase initialisation: only the definition is returned here, and the import machinery runs
// body later, once the module object exists.
PyMODINIT_FUNC PyInit_shipwarden() {
    return PyModuleDef_Init(&shipwarden::def);
}
