// Placeholder until this part of the watcher lands.
#include "frame/call.h"
#include "functions.h"
namespace shipwarden {
namespace { frame::Ref todo(frame::Call&) { frame::raise(PyExc_NotImplementedError, "not yet"); } }
const frame::FunctionSpec watch_loop_spec = {.name = "watch_loop", .qualname = "watch_loop", .doc = "watch_loop()", .params = {}, .return_annotation = nullptr, .impl = todo};
}
