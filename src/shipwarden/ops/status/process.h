// Telling one process apart from another that later got its pid: its start time after boot
// and the PID namespace its pid belongs to, both from /proc. Plain POSIX calls.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "ops/status/health.h"

namespace shipwarden::status {

// The start time, in clock ticks after boot (field 22 of stat), of the process whose /proc
// directory is open as `proc_dir`; nothing when it cannot be read or the process has ended
// (a zombie counts as ended: it runs nothing and answers no signal).
std::optional<long long> start_ticks_at(int proc_dir);
// The same for process `pid` as this process's /proc shows it.
std::optional<long long> start_ticks(pid_t pid);

// This process's PID namespace as the kernel names it ("pid:[4026531836]"); nothing
// without /proc.
std::optional<std::string> pid_namespace();

// Whether the watcher a document names still runs: known only to a reader in the writer's
// PID namespace (a document without its namespace or start time cannot be told).
Presence presence_of(const Document& doc);
// The same for any process named so: its pid, start ticks and PID namespace.
Presence presence_of(long long pid, const std::optional<long long>& start_ticks,
                     const std::optional<std::string>& pid_ns);

}  // namespace shipwarden::status
