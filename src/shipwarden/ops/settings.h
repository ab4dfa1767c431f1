// The watcher's opt-in settings: the QUOLVAT_AUTO_DEPLOY_* values beyond the five the watcher
// has always read, taken from the environment once, by main() or by the start-up command,
// into one small struct, kept by the hook object's module-level part (ops/hooks.h). The watch loop
// reads no environment: it copies the struct when it is created. With none of the values set every
// member keeps its default, and each part they switch on stays off.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "calls.h"  // environ_get, fs_str

namespace shipwarden {

// The shortest time span a setting may give (the settle time, the window, the verify
// command's time-out): a second.
inline constexpr double min_span_s = 1;

struct Settings {
    // Check a new commit before applying it: compile, parse, and optionally an operator's
    // command (argv as file-system bytes) run in a scratch checkout under a time limit.
    bool verify = false;
    std::vector<std::string> verify_command;
    double verify_timeout_s = 300;
    // Roll a crash loop back to the last good head, and check promptly after a crash.
    bool rollback = false;
    double rollback_settle_s = 60;
    long long rollback_starts = 3;
    double rollback_window_s = 300;
    // Clear what a killed git leaves behind (a stale index.lock, tags moved on the remote).
    bool self_heal = false;
    // The status document (file-system bytes; empty: none), which also enables check-now.
    std::string status_file;
    // Spread of each wait: uniform in interval * [1 - jitter, 1 + jitter].
    double jitter = 0;
    // A file whose content is the access token, read afresh for each network command.
    std::string token_file;
    // The HTTP listener's ADDRESS:PORT (empty: none), and the file holding the webhook's
    // secret (file-system bytes; empty: no webhook), read afresh for each request.
    std::string http;
    std::string webhook_secret_file;
};

// Reads the settings from `os.environ` through the module's current `os`. A value that does
// not parse logs one line, "Invalid NAME=<repr>, using default <default>", and keeps the
// default; a setting that is unset logs nothing.
Settings read_settings(PyObject* globals);

}  // namespace shipwarden
