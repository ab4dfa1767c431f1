// Placeholder until this part of the watcher lands.
#include "frame/call.h"
#include "functions.h"
namespace shipwarden {
namespace { frame::Ref todo(frame::Call&) { frame::raise(PyExc_NotImplementedError, "not yet"); } }
const frame::FunctionSpec should_restart_spec = {.name = "should_restart", .qualname = "should_restart", .doc = "should_restart()", .params = {}, .return_annotation = nullptr, .impl = todo};
const frame::FunctionSpec trigger_restart_spec = {.name = "trigger_restart", .qualname = "trigger_restart", .doc = "trigger_restart()", .params = {}, .return_annotation = nullptr, .impl = todo};
}
