// The preset catalogue: get_preset_profiles() and the cache it fills.
#pragma once

#include "frame/args.h"

namespace sitenest {
extern const frame::FunctionSpec get_preset_profiles_spec;
}
