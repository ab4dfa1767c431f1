// Which configured credential applies to the origin, and a refused one.
#include "ops/credentials.h"

#include <algorithm>
#include <cmath>

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/text.h"
#include "git/commands.h"
#include "git/origin_url.h"
#include "names.h"
#include "settings.h"

namespace shipwarden {
namespace {
using frame::Ref;

// Decides which configured credential is handed over for the origin, and slows the checks while
// the host refuses one. decide_credentials runs first: it drops settings that lack their
// counterpart, reads the origin's URL if a credential is left, and passes each one that fits to
// Secrets or origin_credential. In the loop, CredentialWatch reads the latest network outcome from
// the same Secrets object: remote_failed records a refusal, backoff turns the count into a longer
// wait, and answered clears it. Log lines name a credential by its setting and path, not by its
// value.
const char* const token_name = setting::git_token.name;
const char* name_of(std::string Settings::*member) {
    return setting_for(member).name;
}

// "NAME (path)": where a credential comes from, as the lines name it.
Ref from_file(std::string Settings::*member, const std::string& path) {
    return frame::join(name_of(member), " (", fs_str(path), ")");
}

// The origin's URL, stripped, or None when git cannot give it.
Ref origin_url(PyObject* globals, PyObject* repo) {
    Ref args = git::origin_url();
    Triple r = unpack3(run_git(globals, args.get(), repo).get());
    Ref zero = frame::from_long(0);
    // A result equal to 0 counts as success; with any other the caller gets None and reports that
    // the address could not be read. Empty output is not None and goes on to the origin checks as
    // an empty string.
    if (!frame::truthy(frame::check(PyObject_RichCompare(r.first.get(), zero.get(), Py_EQ)).get()))
        return frame::none();
    return frame::call_method(r.second.get(), n::strip);
}

// Why the token does not go to this origin: the URL's own host and port are shown only as
// plain host text (code_host_named's characters); the rest of the URL, which may carry a
// password, never.
Ref why_not(const OriginCheck& check, PyObject* host) {
    frame::Text t;
    switch (check.fit) {
        // Adds no text: decide_credentials asks for a reason only when the origin does not fit.
        case OriginFit::https_on_host:
            break;
        case OriginFit::ssh:
            t << "the origin is an ssh address; the token goes over https only";
            break;
        case OriginFit::http:
            t << "the origin is a plain http address; the token goes over https only";
            break;
        case OriginFit::other_scheme:
            t << "the origin is not an https address";
            break;
        case OriginFit::user_info:
            t << "the origin's address carries user information (a user name or password in the "
                 "URL)";
            break;
        case OriginFit::other_host:
            t << "the origin's host is ";
            // The sentence reads on without a host. With host git.example and code host github.com
            // it is "the origin's host is git.example, not the code host github.com"; with none it
            // is "the origin's host is not the code host github.com".
            if (!check.host.empty())
                t << check.host << ", ";
            t << "not the code host " << host;
            break;
        case OriginFit::other_port:
            t << "the origin's port is " << (check.port.empty() ? "empty" : check.port.c_str())
              << ", not that of the code host " << host;
            break;
    }
    return t.finish();
}

// The label of a credential given, for the refused and accepted lines.
Ref label_of(CredentialKind kind, const std::string& token_file, const std::string& key_file) {
    switch (kind) {
        case CredentialKind::token_file:
            return frame::join("Token from ", from_file(&Settings::token_file, token_file));
        case CredentialKind::deploy_key:
            return frame::join("Deploy key from ", from_file(&Settings::ssh_key_file, key_file));
        case CredentialKind::token:
        case CredentialKind::none:
            break;
    }
    return frame::join("Token from ", token_name);
}

}  // namespace

// One setting is enough, even one that does nothing alone, such as the pinned host keys without a
// key file. The environment's token does not count, so with that alone ModuleHooks::token_step
// returns false.
bool credential_settings_set(const Settings& s) {
    return !s.token_file.empty() || !s.code_host.empty() || !s.git_user.empty() ||
           !s.ssh_key_file.empty() || !s.ssh_known_hosts.empty();
}

// ModuleHooks::token_step switches off the token file, deploy key and code host of an earlier run
// before calling this, so a credential that is turned down here stays off. The token and the key
// are judged separately, each with its own line.
void decide_credentials(PyObject* module, PyObject* globals, PyObject* repo, PyObject* env_token,
                        const Settings& s) {
    Secrets& secrets = Secrets::of(module);
    // Has to come before code_host_shown below, whose answer is the host the origin is compared
    // with.
    secrets.set_code_host(s.code_host, s.git_user);
    const bool file = !s.token_file.empty();
    if (file && frame::truthy(env_token))
        say(globals, name_of(&Settings::token_file), " is set: the token is read from that file, ",
            token_name, " is not used");
    // A configured path counts as a token whatever the file holds; its content is not looked at in
    // this decision.
    const bool token = file || frame::truthy(env_token);
    bool key = !s.ssh_key_file.empty();
    if (key && s.ssh_known_hosts.empty()) {
        // Never trust a host on first use: without pinned host keys the key goes nowhere.
        say(globals, from_file(&Settings::ssh_key_file, s.ssh_key_file), " is set without ",
            name_of(&Settings::ssh_known_hosts),
            ", which pins the host keys: the deploy key is not used");
        key = false;
    } else if (!key && !s.ssh_known_hosts.empty()) {
        say(globals, name_of(&Settings::ssh_known_hosts), " is set without ",
            name_of(&Settings::ssh_key_file), ": not used");
    }
    // With nothing left to hand out, git is not run for the URL.
    if (!token && !key)
        return;
    Ref url = origin_url(globals, repo);
    const bool readable = url.get() != Py_None;
    if (token) {
        Ref label = label_of(file ? CredentialKind::token_file : CredentialKind::token,
                             s.token_file, s.ssh_key_file);
        Ref host = secrets.code_host_shown(globals);
        // If code_host_named gives no value for this text, the text itself is used for the
        // comparison.
        const std::string shown = frame::utf8_of(host.get());
        if (!readable)
            say(globals, label, " not used: the origin remote's address could not be read");
        else if (const OriginCheck check =
                     check_origin(url.get(), code_host_named(shown).value_or(shown));
                 check.fit != OriginFit::https_on_host)
            say(globals, label, " not used: ", why_not(check, host.get()));
        else if (file)
            secrets.use_token_file(globals, fs_str(s.token_file).get());
        else
            frame::dict_set(globals, n::origin_credential, env_token);
    }
    if (key) {
        Ref label = label_of(CredentialKind::deploy_key, s.token_file, s.ssh_key_file);
        if (!readable)
            say(globals, label, " not used: the origin remote's address could not be read");
        else if (!is_ssh_url(url.get()))
            say(globals, label, " not used: the origin is not an ssh address");
        else
            secrets.use_deploy_key(globals, s.ssh_key_file, s.ssh_known_hosts);
    }
}

// on_ is fixed for the life of the loop; when it is false the three methods below do nothing. The
// paths are kept only to label log lines.
CredentialWatch::CredentialWatch(const Settings& s)
    : on_(credential_settings_set(s)),
      token_file_(s.token_file),
      key_file_(s.ssh_key_file),
      known_hosts_(s.ssh_known_hosts) {}

// Hooks calls this whenever the remote head was read, whether or not there are new commits, so an
// empty refused_ is the usual case.
void CredentialWatch::answered(PyObject* g) {
    if (!on_ || refused_.empty())
        return;
    Ref label = label_of(refused_kind_, token_file_, key_file_);
    // Cleared before the line is written, so the acceptance is not announced a second time at the
    // next check.
    refused_.clear();
    refusals_ = 0;
    say(g, label, " accepted again, checking at the usual interval");
}

void CredentialWatch::remote_failed(PyObject* g, Secrets& secrets) {
    if (!on_)
        return;
    const NetworkOutcome& o = secrets.last_network();
    // Hooks::checking forgets the previous outcome, so this one belongs to the current check. A
    // failure without a refusal leaves the count and the digest as they are: it neither lengthens
    // the back-off nor ends it.
    if (!o.ran || !o.failed || o.refusal == Refusal::none)
        return;
    // The same credential refused again only raises the count, without another line. The limit of
    // 1000 keeps the int from overflowing, and backoff uses no more than 60 of it.
    if (o.digest == refused_) {
        if (refusals_ < 1000)
            ++refusals_;
        return;
    }
    // Another credential refused: said too, and its back-off starts from the interval.
    refusals_ = 1;
    refused_ = o.digest;
    // Kept because answered() needs the label in a later check, when last_network() describes
    // another outcome.
    refused_kind_ = o.given;
    frame::Text t;
    if (o.refusal == Refusal::host_key) {
        t << "Host key of the origin's ssh host is not one pinned in "
          << from_file(&Settings::ssh_known_hosts, known_hosts_);
    } else {
        t << label_of(o.given, token_file_, key_file_) << " refused by ";
        if (o.given == CredentialKind::deploy_key)
            t << "the origin's ssh host";
        else
            t << secrets.code_host_shown(g);
    }
    t << (o.refusal == Refusal::host_key
              ? "; checking less often while it stays so (at most "
              : "; checking less often while it stays refused (at most ");
    t.number(refused_backoff_cap_s) << "s apart)";
    log(g, t.finish().get());
}

std::optional<double> CredentialWatch::backoff(PyObject* g, Secrets& secrets,
                                               double interval) const {
    // The digest is computed afresh, so a rotated token or key no longer matches and gets the
    // usual wait at once, although the refusal count is still there.
    if (!on_ || refusals_ == 0 || secrets.credential_digest_now(g) != refused_)
        return std::nullopt;
    // The floor of one second lets the doubling grow even from an interval of 0, which would
    // otherwise stay 0.
    const double base = std::max(interval, 1.0);
    const double cap = std::max(refused_backoff_cap_s, interval);
    // With an interval of 180 the waits are 360, 720 and then 900, since 1440 exceeds the cap. An
    // interval of 1200 raises the cap to 1200 and is returned unchanged. Limiting the exponent to
    // 60 keeps the power of two moderate before the cap is applied.
    return std::min(base * std::ldexp(1.0, std::min(refusals_, 60)), cap);
}

}  // namespace shipwarden
