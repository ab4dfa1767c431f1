// Class Sitenest: construction and the profile operations. (Grows with the record work.)
#include "record.h"

#include "frame/module.h"

namespace sitenest {

frame::Ref make_sitenest_class(PyObject* module) {
    return frame::make_class(module, "Sitenest", "Browser profile of one website.", {});
}

}  // namespace sitenest
