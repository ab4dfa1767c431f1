// The methods of class Sitenest, in class order, defined across the record's sources.
#pragma once

#include "frame/args.h"

namespace sitenest {
extern const frame::FunctionSpec sitenest_init_spec;  // record.cpp
extern const frame::FunctionSpec ensure_dirs_spec;    // record_ops.cpp
extern const frame::FunctionSpec is_initialized_spec;
extern const frame::FunctionSpec get_size_mb_spec;
extern const frame::FunctionSpec save_cookies_spec;  // cookies.cpp
extern const frame::FunctionSpec load_cookies_spec;
extern const frame::FunctionSpec update_config_spec;   // record_ops.cpp
extern const frame::FunctionSpec clear_cookies_spec;   // cookies.cpp
extern const frame::FunctionSpec delete_profile_spec;  // record_ops.cpp
extern const frame::FunctionSpec to_dict_spec;
extern const frame::FunctionSpec release_stale_lock_spec;  // browser_lock.cpp
}  // namespace sitenest
