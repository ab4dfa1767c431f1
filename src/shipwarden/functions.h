// The watcher's module functions, in the order the module body binds them.
#pragma once

#include "frame/args.h"

namespace shipwarden {
extern const frame::FunctionSpec log_spec;                // contract/log.cpp
extern const frame::FunctionSpec run_git_spec;            // git/run_git.cpp
extern const frame::FunctionSpec get_local_head_spec;     // contract/queries.cpp
extern const frame::FunctionSpec get_remote_head_spec;    // contract/queries.cpp
extern const frame::FunctionSpec get_changed_files_spec;  // contract/queries.cpp
extern const frame::FunctionSpec should_restart_spec;     // contract/restart.cpp
extern const frame::FunctionSpec trigger_restart_spec;    // contract/restart.cpp
extern const frame::FunctionSpec watch_loop_spec;         // contract/watch.cpp
extern const frame::FunctionSpec main_spec;               // contract/entry.cpp
// ops/status/command.cpp (private): what the shipwarden-status command calls.
extern const frame::FunctionSpec status_read_spec;
extern const frame::FunctionSpec status_verdict_spec;
extern const frame::FunctionSpec status_describe_spec;
extern const frame::FunctionSpec status_duration_spec;
extern const frame::FunctionSpec status_age_spec;
extern const frame::FunctionSpec status_start_ticks_spec;
extern const frame::FunctionSpec status_template_spec;

// Private: main() with clean stops, for the shipwarden-watch command (git/stop.cpp).
extern const frame::FunctionSpec watch_spec;

// Private functions of the crash-loop rollback's start-up hooks (ops/safety/rollback.cpp).
extern const frame::FunctionSpec before_start_spec;
extern const frame::FunctionSpec after_exit_spec;
extern const frame::FunctionSpec release_held_back_spec;
// Private: self-heal's start-up step (ops/start_repair.cpp).
extern const frame::FunctionSpec repair_at_start_spec;
// Private: every setting as settings.h's table declares it (settings.cpp).
extern const frame::FunctionSpec settings_spec;

// os.path.isdir(os.path.join(repo, ".git")): only a .git directory makes a working copy.
bool is_git_dir(PyObject* globals, PyObject* repo);

// Slots of ModuleState::extra used by the watcher: the built-in print, the hook object's
// module-level part (ops/hooks.h), the runner's stop state (git/stop.h) and the token's
// sources (git/secrets.h).
enum Extra { print_builtin = 0, hooks_slot = 1, stop_slot = 2, secrets_slot = 3 };
}  // namespace shipwarden
