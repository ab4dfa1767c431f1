// The status document, defined once: the writer (status_file.cpp) fills this struct and
// writes it as JSON, the status command's reader builds it from the file it parsed and
// checks every field on the way, and the health rules (health.h) judge it. The struct and
// its JSON text are plain C++ values: a thread without the GIL (an HTTP listener answering
// from the watcher's last document) may copy, judge and render them.
#pragma once

#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "frame/clock.h"

namespace shipwarden::status {

// Bumped when a key changes its meaning or goes away; new keys and states keep the version.
inline constexpr long long version = 1;

enum class State : unsigned char {
    starting,
    waiting,
    checking,
    updating,
    restarting,
    held_back,
    failing,
    stopped,  // the watcher ended without a restart (a stop signal, a cancellation)
};
inline constexpr std::array<std::string_view, 8> state_names = {
    "starting", "waiting", "checking", "updating", "restarting", "held_back", "failing", "stopped",
};
std::string_view name_of(State state);
std::optional<State> state_named(std::string_view name);

// The times a reader accepts: seconds since the epoch from 1970 up to the end of the year
// 9999, which every clock, time_t and calendar conversion here can hold.
inline constexpr double latest_time = 253402300800.0;

// A time: wall-clock seconds since the epoch (`epoch`), with the writer's boot clock's
// reading (`boot`) where it had one; both to the millisecond.
using Time = frame::Moment;

struct Update {
    std::string from, to;
    Time at;
    bool restart = false;
};

struct LastError {
    std::string message;
    Time at;
    // Why, for a failed fetch: "authentication", "network" or "other" (git/failure_reason.h);
    // nullopt in a document of a writer that did not say.
    std::optional<std::string> reason;
};

// One document. Text is file-system bytes (the file holds them as they are); nullopt is the
// file's null.
struct Document {
    State state = State::starting;
    std::string repo, branch;
    long long interval = 0;
    double jitter = 0;
    long long pid = 0;
    std::optional<long long> pid_start;  // start time in clock ticks after boot (/proc/PID/stat)
    std::optional<std::string> pid_ns;   // the writer's PID namespace ("pid:[4026531836]")
    // The clock of the times' boot readings: the writer's boot id and time namespace.
    std::optional<std::string> boot_id, time_ns;
    std::string host;
    bool check_now = false;
    Time started;
    Time updated;
    std::optional<std::string> local_head, remote_head;
    // The commit the application runs, as the supervisor that started it recorded (the
    // update journal; null when unknown).
    std::optional<std::string> application_head;
    std::optional<Time> last_check, last_success;
    std::optional<Update> last_update;
    long long consecutive_failures = 0;
    std::optional<LastError> last_error;
    std::optional<Time> next_check;
};

// The document as a reader with the boot clock `reader` (nothing: none known) may take it:
// the boot readings stay only when they are on that clock (the same boot and time namespace),
// so that ages come from them; otherwise they go, and the wall clock's times decide.
void keep_boot_readings_for(Document& doc, const std::optional<frame::ClockIdentity>& reader);

// The file's text: json.dumps(..., indent=2, ensure_ascii=False) of the document, with a
// final newline. Times are {"epoch": seconds, "iso": "YYYY-MM-DDTHH:MM:SSZ", "boot": seconds
// or null}.
std::string to_json(const Document& doc);

// The document a parsed file holds (json.loads's result), or the one-line reason it is not a
// status document of this version: "'pid' is not a whole number", ... Keys this version
// does not know are allowed (a later writer may add them). Needs the GIL; raises only what
// the interpreter raises (MemoryError).
struct Parsed {
    std::optional<Document> doc;
    std::string problem;         // when !doc
    bool other_version = false;  // the problem is the version (or no object at all)
};
Parsed from_python(PyObject* parsed);

}  // namespace shipwarden::status
