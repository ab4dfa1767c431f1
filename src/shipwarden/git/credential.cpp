// The credential environment. The token is in a file of the command's private directory
// (frame/private_dir.h), which a shell helper prints on git's request: the child's environment
// holds the file's path, never the token, so that no process git starts carries it in its
// environment, and none that outlives the command (a detached gc) can read it afterwards. Where
// no private directory can be made, the token travels in one environment variable instead. It
// never appears in argv, in a config value or in a file of the working copy. The helper is
// configured for the code host's https URL only, after an empty entry that drops every helper
// configured before it for that URL, so the user's own helpers neither answer first nor get
// the token to store. The helper itself also checks the protocol and host git asks about, and
// ignores "store" and "erase".
#include "git/credential.h"

#include <string>

#include "frame/call.h"
#include "frame/text.h"
#include "names.h"

namespace shipwarden {
namespace {
using frame::Ref;

constexpr const char* token_variable = "SHIPWARDEN_GIT_TOKEN";
constexpr const char* token_file_variable = "SHIPWARDEN_GIT_TOKEN_FILE";
constexpr const char* host_variable = "SHIPWARDEN_GIT_HOST";
constexpr const char* user_variable = "SHIPWARDEN_GIT_USER";
// git runs it as `<helper> get|store|erase` with the request on standard input; git's
// host line may carry a port and keeps the letter case of the URL. printf is the shell's own,
// so the token is on no command line; cat's is the file's path.
constexpr const char* helper =
    "!f() { p=; h=; while IFS= read -r l; do case \"$l\" in protocol=*) p=${l#protocol=};; "
    "host=*) h=${l#host=};; esac; done; test \"$1\" = get && test \"$p\" = https || return 0; "
    "h=$(printf %s \"$h\" | tr '[:upper:]' '[:lower:]'); "
    "test \"$h\" = \"$SHIPWARDEN_GIT_HOST\" || test \"$h\" = \"$SHIPWARDEN_GIT_HOST:443\" || "
    "return 0; if test -n \"${SHIPWARDEN_GIT_TOKEN_FILE-}\"; then "
    "t=$(cat \"$SHIPWARDEN_GIT_TOKEN_FILE\") || return 0; else t=$SHIPWARDEN_GIT_TOKEN; fi; "
    "printf 'username=%s\\npassword=%s\\n' \"$SHIPWARDEN_GIT_USER\" \"$t\"; }; f";

// GIT_CONFIG_COUNT already in the environment: our entries go after the caller's. A count
// that is not plain digits is one git refuses anyway; ours then starts at 0.
long long config_base(PyObject* env) {
    Ref count = frame::dict_get(env, frame::from_utf8("GIT_CONFIG_COUNT").get());
    if (!count || !PyUnicode_Check(count.get()))
        return 0;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(count.get());
    if (n == 0 || n > 9)
        return 0;
    long long v = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(count.get(), i);
        if (c < '0' || c > '9')
            return 0;
        v = v * 10 + (c - '0');
    }
    return v;
}

// A line break in the token would let it add lines of its own to git's credential
// protocol; such a token is not handed over at all.
bool usable_token(PyObject* token) {
    if (!PyUnicode_Check(token) || PyUnicode_GET_LENGTH(token) == 0)
        return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(token);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(token, i);
        if (c == '\n' || c == '\r' || c == '\0')
            return false;
    }
    return true;
}

void set_entry(PyObject* env, long long i, PyObject* key, PyObject* value) {
    Ref index = frame::str_of(frame::from_long(i).get());
    frame::dict_set(env, frame::join("GIT_CONFIG_KEY_", index).get(), key);
    frame::dict_set(env, frame::join("GIT_CONFIG_VALUE_", index).get(), value);
}

}  // namespace

bool add_token(PyObject* env, PyObject* token, PyObject* host, PyObject* user,
               frame::PrivateDir& dir) {
    if (!usable_token(token))
        return false;
    Ref lower_host = frame::call_method(frame::str_of(host).get(), n::lower);
    Ref scope = frame::join("credential.https://", host, "/.helper");
    const long long base = config_base(env);
    set_entry(env, base, scope.get(), n::empty);  // drop helpers configured before
    set_entry(env, base + 1, scope.get(), frame::from_utf8(helper).get());
    frame::dict_set(env, frame::from_utf8("GIT_CONFIG_COUNT").get(),
                    frame::str_of(frame::from_long(base + 2).get()).get());
    frame::dict_set(env, frame::from_utf8(host_variable).get(), lower_host.get());
    frame::dict_set(env, frame::from_utf8(user_variable).get(), user);
    frame::check_status(PyDict_PopString(env, token_variable, nullptr));
    frame::check_status(PyDict_PopString(env, token_file_variable, nullptr));
    Ref bytes = frame::check(PyUnicode_AsEncodedString(token, "utf-8", "surrogateescape"));
    std::string file;
    if (dir.make("shipwarden-"))
        file = dir.write("token", {PyBytes_AS_STRING(bytes.get()),
                                   static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))});
    if (file.empty())
        frame::dict_set(env, frame::from_utf8(token_variable).get(), token);
    else
        frame::dict_set(env, frame::from_utf8(token_file_variable).get(),
                        frame::from_utf8(file.c_str()).get());
    return true;
}

}  // namespace shipwarden
