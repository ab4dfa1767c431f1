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
    for (Name* n = registry; n != nullptr; n = n->next_) {
        if (n->obj_ != nullptr)
            continue;
        n->obj_ = check(PyUnicode_InternFromString(n->text_)).release();
    }
}

}  // namespace frame
