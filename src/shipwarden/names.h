// Interned names and fixed strings of the deploy watcher, each defined once.
#pragma once

#include "frame/names.h"

namespace shipwarden::n {
using frame::Name;
// Module globals: the standard modules, the functions and the settings.
inline Name asyncio{"asyncio"}, os{"os"}, subprocess{"subprocess"}, sys{"sys"}, time{"time"};
inline Name log{"log"}, run_git{"run_git"}, get_local_head{"get_local_head"},
    get_remote_head{"get_remote_head"}, get_changed_files{"get_changed_files"},
    should_restart{"should_restart"}, trigger_restart{"trigger_restart"}, watch_loop{"watch_loop"},
    main{"main"};
inline Name DEFAULT_REPO{"DEFAULT_REPO"}, DEFAULT_BRANCH{"DEFAULT_BRANCH"},
    DEFAULT_INTERVAL{"DEFAULT_INTERVAL"}, RESTART_TRIGGER_PATTERNS{"RESTART_TRIGGER_PATTERNS"},
    NO_RESTART_PATTERNS{"NO_RESTART_PATTERNS"}, origin_credential{"origin_credential"},
    code_host{"_CODE_HOST"};
// Attributes and keywords of the standard library.
inline Name environ{"environ"}, get{"get"}, strftime{"strftime"}, run{"run"},
    TimeoutExpired{"TimeoutExpired"}, DEVNULL{"DEVNULL"}, returncode{"returncode"},
    stdout_{"stdout"}, stderr_{"stderr"}, copy{"copy"}, strip{"strip"}, lower{"lower"};
inline Name Popen{"Popen"}, PIPE{"PIPE"}, communicate{"communicate"}, wait{"wait"}, pid{"pid"},
    close{"close"}, process_group{"process_group"};
inline Name cwd{"cwd"}, capture_output{"capture_output"}, text{"text"}, timeout{"timeout"},
    stdin_{"stdin"}, env{"env"}, flush{"flush"};
inline Name sleep{"sleep"}, CancelledError{"CancelledError"}, is_coroutine{"_is_coroutine"};
inline Name clock_gettime{"clock_gettime"}, boottime_clock{"CLOCK_BOOTTIME"};
inline Name path{"path"}, isdir{"isdir"}, join{"join"}, getpgrp{"getpgrp"}, killpg{"killpg"},
    exit{"exit"};
// str methods and separators.
inline Name splitlines{"splitlines"}, split{"split"}, endswith{"endswith"}, tab{"\t"}, empty{""},
    one{"1"};
// The git program and a working copy's folder; git's arguments are git/commands.h's.
inline Name git{"git"}, dot_git{".git"};
// Check-now, the status file and its command.
inline Name get_running_loop{"get_running_loop"}, create_future{"create_future"},
    add_signal_handler{"add_signal_handler"}, add_reader{"add_reader"},
    remove_reader{"remove_reader"}, cancel{"cancel"}, dumps{"dumps"}, loads{"loads"},
    indent{"indent"}, ensure_ascii{"ensure_ascii"}, write{"write"};
// The check before applying and the crash-loop state.
inline Name compile{"compile"}, exec{"exec"}, dont_inherit{"dont_inherit"},
    catch_warnings{"catch_warnings"}, action{"action"}, ignore{"ignore"}, cm_enter{"__enter__"},
    cm_exit{"__exit__"}, decode{"decode"}, utf_8{"utf-8"}, msg{"msg"}, lineno{"lineno"},
    input{"input"}, mkdtemp{"mkdtemp"}, prefix{"prefix"}, rmtree{"rmtree"},
    ignore_errors{"ignore_errors"}, STDOUT{"STDOUT"}, start_new_session{"start_new_session"},
    makedirs{"makedirs"}, exist_ok{"exist_ok"}, index_var{"GIT_INDEX_FILE"}, replace{"replace"};
}  // namespace shipwarden::n
