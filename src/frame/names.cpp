// The registry behind frame::Name.
#include "names.h"

#include "error.h"

namespace frame {
namespace {
Name* registry = nullptr;
}

Name::Name(const char* text) noexcept : text_(text), next_(registry) {
    registry = this;
}

void intern_names() {
    // Every time, not once: a string of an interpreter that has been finalized is gone, and
    // within one interpreter interning the same text gives back the same object.
    for (Name* n = registry; n != nullptr; n = n->next_)
        n->obj_ = check(PyUnicode_InternFromString(n->text_)).release();
}

}  // namespace frame
