// Placeholder until this part of the watcher lands.
#include "frame/call.h"
#include "functions.h"
namespace shipwarden {
namespace { frame::Ref todo(frame::Call&) { frame::raise(PyExc_NotImplementedError, "not yet"); } }
const frame::FunctionSpec main_spec = {.name = "main", .qualname = "main", .doc = "main()", .params = {}, .return_annotation = nullptr, .impl = todo};
}
