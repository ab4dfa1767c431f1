// The credential environment. The token travels in one environment variable that a shell
// helper prints on git's request: it never appears in argv, in a config value or in any
// file. The helper is configured for the code-hosting host's https URL only, after an
// empty entry that drops every helper configured before it for that URL, so the user's own
// helpers neither answer first nor get the token to store. The helper itself also checks
// the protocol and host git asks about, and ignores "store" and "erase".
#include "git/credential.h"

#include "frame/call.h"
#include "frame/text.h"
#include "names.h"

namespace shipwarden {
namespace {
using frame::Ref;

constexpr const char* token_variable = "SHIPWARDEN_GIT_TOKEN";
constexpr const char* host_variable = "SHIPWARDEN_GIT_HOST";
// git runs it as `<helper> get|store|erase` with the request on standard input; git's
// host line may carry a port and keeps the letter case of the URL.
constexpr const char* helper =
    "!f() { p=; h=; while IFS= read -r l; do case \"$l\" in protocol=*) p=${l#protocol=};; "
    "host=*) h=${l#host=};; esac; done; test \"$1\" = get && test \"$p\" = https || return 0; "
    "h=$(printf %s \"$h\" | tr '[:upper:]' '[:lower:]'); "
    "test \"$h\" = \"$SHIPWARDEN_GIT_HOST\" || test \"$h\" = \"$SHIPWARDEN_GIT_HOST:443\" || "
    "return 0; printf 'username=x-access-token\\npassword=%s\\n' \"$SHIPWARDEN_GIT_TOKEN\"; }; f";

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

Ref credential_env(PyObject* globals, PyObject* token) {
    Ref os = frame::global(globals, n::os);
    Ref environ = frame::getattr(os.get(), n::environ);
    Ref env = frame::check(PyDict_New());
    frame::check_status(PyDict_Merge(env.get(), environ.get(), 1));
    if (!usable_token(token))
        return env;
    Ref host = frame::global(globals, n::code_host);  // read at each use: tests rebind it
    Ref lower_host = frame::call_method(frame::str_of(host.get()).get(), n::lower);
    Ref scope = frame::join("credential.https://", host, "/.helper");
    const long long base = config_base(env.get());
    set_entry(env.get(), base, scope.get(), n::empty);  // drop helpers configured before
    set_entry(env.get(), base + 1, scope.get(), frame::from_utf8(helper).get());
    frame::dict_set(env.get(), frame::from_utf8("GIT_CONFIG_COUNT").get(),
                    frame::str_of(frame::from_long(base + 2).get()).get());
    frame::dict_set(env.get(), frame::from_utf8(host_variable).get(), lower_host.get());
    frame::dict_set(env.get(), frame::from_utf8(token_variable).get(), token);
    return env;
}

}  // namespace shipwarden
