// Class SitenestManager and get_sitenest_manager(). (Grows with the manager work.)
#include "manager.h"

#include "frame/call.h"
#include "frame/module.h"

namespace sitenest {
namespace {
frame::Ref get_sitenest_manager(frame::Call&) { return frame::none(); }
}  // namespace

frame::Ref make_manager_class(PyObject* module) {
    return frame::make_class(module, "SitenestManager", "Manager of all browser profiles.", {});
}

const frame::FunctionSpec get_sitenest_manager_spec = {
    .name = "get_sitenest_manager",
    .qualname = "get_sitenest_manager",
    .doc = "get_sitenest_manager() -> SitenestManager\n\nReturn the shared profile manager.",
    .params = {},
    .return_annotation = "SitenestManager",
    .impl = get_sitenest_manager,
};

}  // namespace sitenest
