// The credential environment. The token itself travels in one environment variable that a
// shell helper prints on git's request: it never appears in argv, in a config value or in
// any file, and the helper is configured for the code-hosting host's https URL only.
#include "credential.h"

#include "frame/call.h"
#include "frame/text.h"
#include "names.h"

namespace shipwarden {
namespace {
using frame::Ref;

constexpr const char* token_variable = "SHIPWARDEN_GIT_TOKEN";
constexpr const char* helper =
    "!f() { test \"$1\" = get && printf 'username=x-access-token\\npassword=%s\\n' "
    "\"$SHIPWARDEN_GIT_TOKEN\"; }; f";

// GIT_CONFIG_COUNT already in the environment: our entries go after the caller's.
long long config_base(PyObject* env) {
    Ref count = frame::dict_get(env, frame::from_utf8("GIT_CONFIG_COUNT").get());
    if (!count || !PyUnicode_Check(count.get()))
        return 0;
    Ref n = Ref::steal(PyLong_FromUnicodeObject(count.get(), 10));
    if (!n) {
        PyErr_Clear();  // git rejects a malformed count itself; ours then starts at 0
        return 0;
    }
    long long v = PyLong_AsLongLong(n.get());
    if (v < 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return 0;
    }
    return v;
}

}  // namespace

Ref credential_env(PyObject* globals, PyObject* token) {
    Ref os = frame::global(globals, n::os);
    Ref environ = frame::getattr(os.get(), n::environ);
    Ref env = frame::check(PyDict_New());
    frame::check_status(PyDict_Merge(env.get(), environ.get(), 1));
    Ref host = frame::global(globals, n::code_host);
    Ref scope = frame::join("credential.https://", host, "/.helper");
    const long long base = config_base(env.get());
    const Ref values[] = {Ref::borrow(n::empty), frame::from_utf8(helper)};
    long long i = base;
    for (const Ref& value : values) {
        Ref index = frame::from_long(i++);
        frame::dict_set(env.get(), frame::join("GIT_CONFIG_KEY_", frame::str_of(index.get())).get(),
                        scope.get());
        frame::dict_set(env.get(),
                        frame::join("GIT_CONFIG_VALUE_", frame::str_of(index.get())).get(),
                        value.get());
    }
    frame::dict_set(env.get(), frame::from_utf8("GIT_CONFIG_COUNT").get(),
                    frame::str_of(frame::from_long(i).get()).get());
    frame::dict_set(env.get(), frame::from_utf8(token_variable).get(), token);
    return env;
}

}  // namespace shipwarden
