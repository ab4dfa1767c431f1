// should_restart() sorts changed paths by the two pattern constants; trigger_restart()
// announces the restart and signals the watcher's own process group. Constants, `log` and
// the standard modules are the module's current ones at each use.
#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/text.h"
#include "functions.h"
#include "names.h"

namespace shipwarden {
namespace {
using frame::Ref;

// f.endswith(p), without the method call when both are plain str.
bool ends_with(PyObject* f, PyObject* p) {
    if (PyUnicode_CheckExact(f) && PyUnicode_CheckExact(p)) {
        const Py_ssize_t hit = PyUnicode_Tailmatch(f, p, 0, PY_SSIZE_T_MAX, 1);
        return frame::check_status(static_cast<int>(hit)) != 0;
    }
    return frame::truthy(frame::call_method(f, n::endswith, p).get());
}

// f ends with an entry of the constant `name` (tried in order), or is one of its entries.
bool matches(PyObject* globals, PyObject* name, PyObject* f) {
    Ref patterns = frame::global(globals, name);
    Ref it = frame::check(PyObject_GetIter(patterns.get()));
    while (Ref p = Ref::steal(PyIter_Next(it.get())))
        if (ends_with(f, p.get()))
            return true;
    if (PyErr_Occurred())
        frame::raise_pending();
    return frame::check_status(PySequence_Contains(patterns.get(), f)) != 0;
}

Ref should_restart_impl(frame::Call& c) {
    PyObject* globals = c.globals();
    PyObject* changed = c.arg(0);
    Ref restart_files = frame::new_list();
    Ref no_restart_files = frame::new_list();
    // Read by position while walking, like a for loop over the list: the checks may run
    // Python code that changes it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(changed); ++i) {
        Ref f = Ref::borrow(PyList_GET_ITEM(changed, i));
        if (matches(globals, n::RESTART_TRIGGER_PATTERNS, f.get()))
            frame::list_append(restart_files.get(), f.get());
        else if (matches(globals, n::NO_RESTART_PATTERNS, f.get()))
            frame::list_append(no_restart_files.get(), f.get());
        else
            frame::list_append(restart_files.get(), f.get());  // unknown files restart too
    }
    Ref flag = frame::boolean(PyList_GET_SIZE(restart_files.get()) > 0);
    return frame::check(PyTuple_Pack(3, flag.get(), restart_files.get(), no_restart_files.get()));
}

// While alive, `exc` is the exception being handled (as inside an `except` block), so
// that what is raised meanwhile carries it as __context__.
class Handling {
public:
    explicit Handling(PyObject* exc) : previous_(Ref::steal(PyErr_GetHandledException())) {
        PyErr_SetHandledException(exc);
    }
    ~Handling() { PyErr_SetHandledException(previous_.get()); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    Ref previous_;
};

Ref trigger_restart_impl(frame::Call& c) {
    PyObject* globals = c.globals();
    shipwarden::log(globals, frame::join("Triggering container restart: ", c.arg(0)).get());
    Ref notice = frame::from_utf8("Container will restart in ~1-2 seconds (Docker restart policy)");
    shipwarden::log(globals, notice.get());
    Ref time = frame::global(globals, n::time);
    frame::call_method(time.get(), n::sleep, frame::from_long(1).get());
    frame::catch_exception(
        [&] {
            // os.killpg(os.getpgrp(), 15): the whole group, this process included.
            Ref os = frame::global(globals, n::os);
            Ref killpg = frame::getattr(os.get(), n::killpg);
            Ref getpgrp = frame::getattr(os.get(), n::getpgrp);
            Ref group = frame::call(getpgrp.get());
            frame::call(killpg.get(), group.get(), frame::from_long(15).get());
        },
        [&](frame::Error& e) {
            Handling handling(e.value());
            shipwarden::log(globals, frame::join("Failed to signal process group: ",
                                                 frame::str_of(e.value()), ", exiting directly")
                                         .get());
            // Status 0 keeps the container runtime's restart counter (and back-off) still.
            Ref sys = frame::global(globals, n::sys);
            frame::call_method(sys.get(), n::exit, frame::from_long(0).get());
        });
    // Still here: the process survived its own signal (a handler, or the signal ignored).
    return frame::none();
}

constexpr frame::Param should_restart_params[] = {
    {"changed_files", "list[str]", frame::Accept::List}};
constexpr frame::Param trigger_restart_params[] = {{"reason", "str", frame::Accept::Str}};

}  // namespace

const frame::FunctionSpec should_restart_spec = {
    .name = "should_restart",
    .qualname = "should_restart",
    .doc =
        "should_restart(changed_files: list[str]) -> tuple[bool, list[str], list[str]]\n\n"
        "Sort the changed paths into (restart needed, restart_files, no_restart_files).\n"
        "A path matching RESTART_TRIGGER_PATTERNS, or matching neither pattern list,\n"
        "needs a restart; one matching only NO_RESTART_PATTERNS does not.",
    .params = should_restart_params,
    .return_annotation = "tuple[bool, list[str], list[str]]",
    .impl = should_restart_impl,
};

const frame::FunctionSpec trigger_restart_spec = {
    .name = "trigger_restart",
    .qualname = "trigger_restart",
    .doc =
        "trigger_restart(reason: str) -> None\n\n"
        "Announce the restart, wait a second and send SIGTERM to this process's group, so\n"
        "that the container ends and its restart policy starts it again. When the group\n"
        "cannot be signalled, exit with status 0 instead.",
    .params = trigger_restart_params,
    .return_annotation = "None",
    .impl = trigger_restart_impl,
};

}  // namespace shipwarden
