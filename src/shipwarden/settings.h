// Every setting of the watcher, declared once: its name, how it is read, its default, its
// bounds and where docs/settings.md's row points. The reading, the "Invalid ..." line and the
// docs check (tests/test_docs.py, through `_settings()`) all come from the table below.
//
// The contract's five are read by the contract's own steps, each at its moment: the
// repository and branch defaults at import, the rest by main() (contract/entry.cpp) in its
// order, through the functions below. The others are opt-in: read_settings() reads them all,
// once per process (main() after its git check; each start-up command once), into Settings,
// which the hook object keeps and each watch loop copies: the loop reads no environment. With
// none of them set every member keeps its default, and each part they switch on stays off.
//
// Adding a setting: a member of Settings and a row of `opt_in` here, then its row in
// docs/settings.md, which tests/test_docs.py holds against this table.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frame/names.h"
#include "frame/ref.h"
#include "names.h"

namespace shipwarden {

struct Settings {
    // Check a new commit before applying it: compile, parse, and optionally an operator's
    // command (argv as file-system bytes) run in a scratch checkout under a time limit.
    bool verify;
    std::vector<std::string> verify_command;
    double verify_timeout_s;
    // Roll a crash loop back to the last good head, and check promptly after a crash.
    bool rollback;
    double rollback_settle_s;
    long long rollback_starts;
    double rollback_window_s;
    // Clear what a killed git leaves behind (a stale index.lock, tags moved on the remote).
    bool self_heal;
    // The status document (file-system bytes; empty: none), which also enables check-now.
    std::string status_file;
    // Spread of each wait: uniform in interval * [1 - jitter, 1 + jitter].
    double jitter;
    // A file whose content is the access token, read afresh for each network command.
    std::string token_file;
    // The HTTP listener's ADDRESS:PORT (empty: none), and the file holding the webhook's
    // secret (file-system bytes; empty: no webhook), read afresh for each request.
    std::string http;
    std::string webhook_secret_file;
    // The code host the token goes to, as git/origin_url.h's code_host_named gives it (empty:
    // the built-in one), and the user name the token goes with (empty: x-access-token).
    std::string code_host;
    std::string git_user;
    // A deploy key and the known-hosts file that pins the hosts' keys (file-system bytes),
    // both read afresh for each fetch.
    std::string ssh_key_file;
    std::string ssh_known_hosts;

    // Every member at its row's default.
    Settings();
};

// How a setting's text is read.
enum class Kind : unsigned char {
    on_off,   // exactly "1" is on, as Python's == tells; any other value, or none, is off
    text,     // any text, as it is
    integer,  // int() by the interpreter's rules, no bounds; a ValueError falls back
    secret,   // any text; an empty value counts as unset
    path,     // a path, kept as file-system bytes; an empty value counts as unset
    number,   // float(), finite, within [low, high]
    span,     // seconds: a number within [low, high]; low is a second, since a shorter span
              // would not shorten it but switch its feature off (a settle time every start
              // outlasts, a window no three starts fit in) or make it refuse everything (a
              // time-out no command can meet: 1e-9 failed every commit)
    count,    // int(), at least low
    command,  // an argument list split as a shell would split it, never run by one
    address,  // ADDRESS:PORT with a numeric address (frame/socket_address.h)
    host,     // a host name, or host:port (code_host_named below)
    user,     // a name without a line break or NUL; an empty value counts as unset
};

using Member =
    std::variant<std::monostate, bool Settings::*, double Settings::*, long long Settings::*,
                 std::string Settings::*, std::vector<std::string> Settings::*>;

struct Setting {
    const char* name = nullptr;
    Kind kind = Kind::text;
    // The default as docs/settings.md and the "Invalid ..." line show it; nullptr: unset. The
    // value of a number kind, for the member, is `value`.
    const char* fallback = nullptr;
    double value = 0;
    double low = 0, high = 0;  // the bounds of number, span and count
    // For a kind that can refuse a value (integer, number, span, count, command, address): what
    // follows "Invalid NAME=<repr>" in the line that says so; nullptr: ", using default " and
    // the fallback.
    const char* invalid = nullptr;
    // Where docs/settings.md explains it (a link from the docs folder).
    const char* docs = nullptr;
    // Where read_settings() keeps it; nothing for the contract's, which main() reads itself.
    Member member = {};
    // The module global whose value is the default at the moment of reading (the contract's).
    const frame::Name* module_default = nullptr;
};

// The highest span any setting takes: far beyond any time that makes sense here, and within
// what every clock and time conversion holds.
inline constexpr double max_span_s = 1e9;

namespace setting {
// The contract's five.
inline constexpr Setting disable{
    .name = "QUOLVAT_AUTO_DEPLOY_DISABLE",
    .kind = Kind::on_off,
    .docs = "running-the-watcher.md#starting-it",
};
inline constexpr Setting repo{
    .name = "QUOLVAT_AUTO_DEPLOY_REPO",
    .kind = Kind::text,
    .fallback = "/app",
    .docs = "running-the-watcher.md#starting-it",
    .module_default = &n::DEFAULT_REPO,
};
inline constexpr Setting branch{
    .name = "QUOLVAT_AUTO_DEPLOY_BRANCH",
    .kind = Kind::text,
    .fallback = "main",
    .docs = "running-the-watcher.md#starting-it",
    .module_default = &n::DEFAULT_BRANCH,
};
inline constexpr Setting interval{
    .name = "QUOLVAT_AUTO_DEPLOY_INTERVAL",
    .kind = Kind::integer,
    .fallback = "180",
    .value = 180,
    .docs = "running-the-watcher.md#starting-it",
    .module_default = &n::DEFAULT_INTERVAL,
};
inline constexpr Setting git_token{
    .name = "QUOLVAT_AUTO_DEPLOY_GIT_TOKEN",
    .kind = Kind::secret,
    .docs = "running-the-watcher.md#the-token",
};
}  // namespace setting

// The contract's five, in the order of docs/settings.md.
inline constexpr const Setting* contract[] = {&setting::disable, &setting::repo, &setting::branch,
                                              &setting::interval, &setting::git_token};

// The opt-in settings, in the order read_settings() reads them (and logs their lines).
inline constexpr Setting opt_in[] = {
    {
        .name = "QUOLVAT_AUTO_DEPLOY_VERIFY",
        .kind = Kind::on_off,
        .docs = "running-the-watcher.md#check-before-applying",
        .member = &Settings::verify,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_VERIFY_COMMAND",
        .kind = Kind::command,
        .invalid = ", using default no command",
        .docs = "running-the-watcher.md#check-before-applying",
        .member = &Settings::verify_command,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_VERIFY_TIMEOUT_S",
        .kind = Kind::span,
        .fallback = "300",
        .value = 300,
        .low = 1,
        .high = max_span_s,
        .docs = "running-the-watcher.md#check-before-applying",
        .member = &Settings::verify_timeout_s,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_ROLLBACK",
        .kind = Kind::on_off,
        .docs = "running-the-watcher.md#rolling-a-crash-loop-back",
        .member = &Settings::rollback,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_ROLLBACK_SETTLE_S",
        .kind = Kind::span,
        .fallback = "60",
        .value = 60,
        .low = 1,
        .high = max_span_s,
        .docs = "running-the-watcher.md#rolling-a-crash-loop-back",
        .member = &Settings::rollback_settle_s,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_ROLLBACK_STARTS",
        .kind = Kind::count,
        .fallback = "3",
        .value = 3,
        .low = 1,
        .docs = "running-the-watcher.md#rolling-a-crash-loop-back",
        .member = &Settings::rollback_starts,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_ROLLBACK_WINDOW_S",
        .kind = Kind::span,
        .fallback = "300",
        .value = 300,
        .low = 1,
        .high = max_span_s,
        .docs = "running-the-watcher.md#rolling-a-crash-loop-back",
        .member = &Settings::rollback_window_s,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_SELF_HEAL",
        .kind = Kind::on_off,
        .docs = "running-the-watcher.md#self-heal",
        .member = &Settings::self_heal,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_STATUS_FILE",
        .kind = Kind::path,
        .docs = "watcher-status.md#the-status-file",
        .member = &Settings::status_file,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_JITTER",
        .kind = Kind::number,
        .fallback = "0",
        .value = 0,
        .low = 0,
        .high = 1,
        .docs = "watcher-status.md#jitter",
        .member = &Settings::jitter,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE",
        .kind = Kind::path,
        .docs = "running-the-watcher.md#the-token-from-a-secret-file",
        .member = &Settings::token_file,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_HTTP",
        .kind = Kind::address,
        .invalid = " (expected ADDRESS:PORT, for example 127.0.0.1:9420), no HTTP listener",
        .docs = "watcher-http.md",
        .member = &Settings::http,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_WEBHOOK_SECRET_FILE",
        .kind = Kind::path,
        .docs = "watcher-http.md#the-push-webhook",
        .member = &Settings::webhook_secret_file,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_CODE_HOST",
        .kind = Kind::host,
        .invalid = ", using the built-in code host",
        .docs = "running-the-watcher.md#a-self-hosted-code-host",
        .member = &Settings::code_host,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_GIT_USER",
        .kind = Kind::user,
        .fallback = "x-access-token",
        .docs = "running-the-watcher.md#a-self-hosted-code-host",
        .member = &Settings::git_user,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_SSH_KEY_FILE",
        .kind = Kind::path,
        .docs = "running-the-watcher.md#an-ssh-deploy-key",
        .member = &Settings::ssh_key_file,
    },
    {
        .name = "QUOLVAT_AUTO_DEPLOY_SSH_KNOWN_HOSTS",
        .kind = Kind::path,
        .docs = "running-the-watcher.md#an-ssh-deploy-key",
        .member = &Settings::ssh_known_hosts,
    },
};

// The opt-in row whose value lands in `member`, for code that names a setting (a line that
// names it, a variable taken out of a child's environment).
constexpr const Setting& setting_for(Member member) {
    for (const Setting& s : opt_in)
        if (s.member == member)
            return s;
    throw "no such setting";  // at compile time: no row keeps that member
}

// The contract's readings, through the module's current `os` (os.environ.get), each at the
// moment its step comes:
// on_off: whether the value is "1".
bool switched_on(PyObject* globals, const Setting& s);
// text and secret: the value, else the module default's value (None without one).
frame::Ref text_value(PyObject* globals, const Setting& s);
// integer: int() of the value (else of str() of the module default); a value int() refuses
// with ValueError logs "Invalid NAME=<repr>, using default <module default>" and gives the
// module default.
frame::Ref integer_value(PyObject* globals, const Setting& s);

// A code host as its setting names it: "host" or "host:port" (ASCII letters, digits, "." and
// "-"; a port from 1 to 65535), lowercased, ":443" dropped, since git's credential request
// carries the port only where the URL writes it. nullopt for anything else.
std::optional<std::string> code_host_named(std::string_view text);

// The opt-in settings from `os.environ`. A value that does not parse logs one line, "Invalid
// NAME=<repr>" and its row's words, and keeps the default; a setting that is unset logs
// nothing.
Settings read_settings(PyObject* globals);

}  // namespace shipwarden
