// Method descriptions of SitenestManager, shared between the class and its operations.
#pragma once

#include "frame/args.h"

namespace sitenest {
extern const frame::FunctionSpec manager_get_profile_spec, manager_create_profile_spec,
    manager_list_profiles_spec, manager_delete_profile_spec, manager_get_preset_names_spec,
    manager_init_presets_spec, manager_get_total_size_mb_spec;
}  // namespace sitenest
