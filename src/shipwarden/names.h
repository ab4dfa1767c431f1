// Interned names and fixed strings of the deploy watcher.
#pragma once

#include "frame/names.h"

namespace shipwarden::n {
using frame::Name;
inline Name asyncio{"asyncio"}, os{"os"}, subprocess{"subprocess"}, sys{"sys"}, time{"time"};
inline Name log{"log"}, run_git{"run_git"}, get_local_head{"get_local_head"},
    get_remote_head{"get_remote_head"}, get_changed_files{"get_changed_files"},
    should_restart{"should_restart"}, trigger_restart{"trigger_restart"}, watch_loop{"watch_loop"},
    main{"main"};
inline Name DEFAULT_REPO{"DEFAULT_REPO"}, DEFAULT_BRANCH{"DEFAULT_BRANCH"},
    DEFAULT_INTERVAL{"DEFAULT_INTERVAL"}, RESTART_TRIGGER_PATTERNS{"RESTART_TRIGGER_PATTERNS"},
    NO_RESTART_PATTERNS{"NO_RESTART_PATTERNS"}, origin_credential{"origin_credential"},
    code_host{"_CODE_HOST"};
inline Name environ{"environ"}, get{"get"}, strftime{"strftime"}, run{"run"},
    TimeoutExpired{"TimeoutExpired"}, DEVNULL{"DEVNULL"}, returncode{"returncode"},
    stdout_{"stdout"}, stderr_{"stderr"}, copy{"copy"}, strip{"strip"};
inline Name cwd{"cwd"}, capture_output{"capture_output"}, text{"text"}, timeout{"timeout"},
    stdin_{"stdin"}, env{"env"}, flush{"flush"};
inline Name empty{""}, fetch{"fetch"}, ls_remote{"ls-remote"}, git{"git"};
}  // namespace shipwarden::n
