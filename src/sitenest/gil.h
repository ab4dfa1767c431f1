// The frame's scoped release of the GIL, under the name the store's sources use.
#pragma once

#include "frame/gil.h"

namespace sitenest {
using frame::WithoutGil;
}  // namespace sitenest
