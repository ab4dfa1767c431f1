// log(): the watcher's output line, its only output channel.
#include "calls.h"
#include "frame/error.h"
#include "frame/function.h"
#include "frame/module.h"
#include "frame/text.h"
#include "functions.h"

namespace shipwarden {
namespace {
using frame::Ref;

// The time module is looked up in the globals at each call, so a replacement put there takes
// effect at once. strftime gets no time argument and so formats the current local time.
Ref log_impl(frame::Call& c) {
    Ref time = frame::global(c.globals(), n::time);
    Ref stamp =
        frame::call_method(time.get(), n::strftime, frame::from_utf8("%Y-%m-%d %H:%M:%S").get());
    Ref line = frame::join("[", stamp, "] [auto_deploy] ", c.arg(0));
    // Taken from the module's state, not looked up by name, so a `print` defined in the module's
    // globals does not change where the line goes.
    PyObject* print = frame::state(frame::function_module(c.function())).extra[print_builtin];
    Ref kwnames = frame::check(PyTuple_Pack(1, n::flush.get()));
    // Without flush=True a line could sit in the buffer while standard output is a pipe or a file.
    frame::call_kw(print, {line.get()}, kwnames.get(), {Py_True});
    return frame::none();
}

constexpr frame::Param log_params[] = {{"msg", "str", frame::Accept::Str}};

}  // namespace

const frame::FunctionSpec log_spec = {
    .name = "log",
    .qualname = "log",
    .doc =
        "log(msg: str) -> None\n\n"
        "Print one timestamped '[auto_deploy]' line to standard output and flush it.",
    .params = log_params,
    .return_annotation = "None",
    .impl = log_impl,
};

}  // namespace shipwarden
