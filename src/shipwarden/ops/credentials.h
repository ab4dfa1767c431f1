// The credentials a team configures beyond the contract's token (a token file, a code host of
// its own, a deploy key): main()'s decision of which of them applies to the origin, with one
// line for each that does not, saying why; and, in the loop, a credential that the host
// refuses: said once for each credential, then checked less often while it stays refused.
// With none of their settings set nothing here runs: the token step is the contract's.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "git/secrets.h"

namespace shipwarden {

struct Settings;

// The longest wait between checks while a credential stays refused (an interval longer than
// this is kept as it is).
inline constexpr double refused_backoff_cap_s = 900;

// Whether a setting is set that takes the token step over from the contract's.
bool credential_settings_set(const Settings& s);

// main()'s token step under those settings: reads the origin's URL once (no other git runs),
// then hands the token (`env_token`, the contract's variable, or the token file) to an https
// origin on the code host and the deploy key to an ssh origin, through the module's Secrets
// and `origin_credential`; one line for each configured credential that does not apply.
void decide_credentials(PyObject* module, PyObject* globals, PyObject* repo, PyObject* env_token,
                        const Settings& s);

// One watch loop's view of a refused credential. C++ values only.
class CredentialWatch {
public:
    explicit CredentialWatch(const Settings& s);

    // The remote head was read: a credential said refused is accepted again (one line).
    void answered(PyObject* g);
    // A check could not read the remote head: when the host refused the credential given, that
    // is said once for each credential (one line naming where it came from, never its value).
    void remote_failed(PyObject* g, Secrets& secrets);
    // The length of the next wait, while the credential refused last is still the one the next
    // fetch would be given: the interval doubled for each refusal in a row, up to the cap; or
    // nullopt, for the usual wait (a changed token or key is tried after the usual interval).
    std::optional<double> backoff(PyObject* g, Secrets& secrets, double interval) const;

private:
    bool on_;
    std::string token_file_, key_file_, known_hosts_;  // file-system bytes
    std::string refused_;  // the digest of the credential said refused; empty: none
    CredentialKind refused_kind_ = CredentialKind::none;
    int refusals_ = 0;  // checks in a row that ended in its refusal
};

}  // namespace shipwarden
