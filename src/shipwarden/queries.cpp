// Placeholder until this part of the watcher lands.
#include "frame/call.h"
#include "functions.h"
namespace shipwarden {
namespace { frame::Ref todo(frame::Call&) { frame::raise(PyExc_NotImplementedError, "not yet"); } }
const frame::FunctionSpec get_local_head_spec = {.name = "get_local_head", .qualname = "get_local_head", .doc = "get_local_head()", .params = {}, .return_annotation = nullptr, .impl = todo};
const frame::FunctionSpec get_remote_head_spec = {.name = "get_remote_head", .qualname = "get_remote_head", .doc = "get_remote_head()", .params = {}, .return_annotation = nullptr, .impl = todo};
const frame::FunctionSpec get_changed_files_spec = {.name = "get_changed_files", .qualname = "get_changed_files", .doc = "get_changed_files()", .params = {}, .return_annotation = nullptr, .impl = todo};
}
