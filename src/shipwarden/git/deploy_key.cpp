// The deploy key's ssh command.
#include "git/deploy_key.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "calls.h"
#include "frame/call.h"
#include "frame/secret_file.h"
#include "frame/sha256.h"
#include "frame/text.h"
#include "git/token_file.h"

namespace shipwarden {
namespace {
using frame::Ref;

constexpr FileWords key_words = {"Deploy key file", "fetching without the deploy key",
                                 "holds a key again, fetching with it"};
constexpr FileWords hosts_words = {"Known hosts file", "fetching with no host key pinned",
                                   "holds host keys again, fetching with them"};

// A file that is not usable counts as empty, so a missing key and an unreadable one give the same
// digest.
std::string digest_of(const frame::Secret& key, const frame::Secret& hosts) {
    frame::Sha256 h;
    h.update(key.usable() ? key.value : std::string_view());
    // The NUL keeps the two contents apart: key "ab" with hosts "c" must not hash like key "a"
    // with hosts "bc". The explicit length is needed, as a view built from the bare literal would
    // stop at the NUL and be empty.
    h.update(std::string_view("\0", 1));
    h.update(hosts.usable() ? hosts.value : std::string_view());
    return frame::to_hex(h.finish());
}

void set(PyObject* env, const char* name, const std::string& value) {
    frame::dict_set(env, frame::from_utf8(name).get(), frame::from_utf8(value.c_str()).get());
}

}  // namespace

void DeployKey::use(PyObject* globals, std::string key, std::string known_hosts) {
    key_ = std::move(key);
    known_hosts_ = std::move(known_hosts);
    // Cleared before the in_use() test, so that stopping also forgets what was reported.
    key_report_.clear();
    hosts_report_.clear();
    dir_report_.clear();
    if (!in_use())
        return;
    report_file_state(globals, key_words, key_, key_report_,
                      frame::read_secret_file(key_, frame::SecretForm::whole));
    report_file_state(globals, hosts_words, known_hosts_, hosts_report_,
                      frame::read_secret_file(known_hosts_, frame::SecretForm::whole));
}

std::string DeployKey::add_to(PyObject* globals, PyObject* env, frame::PrivateDir& dir) {
    // Each file is read once here, and the same bytes are reported on, copied for ssh and hashed.
    // A file replaced midway therefore cannot make the returned digest differ from what was read
    // for this command.
    const frame::Secret key = frame::read_secret_file(key_, frame::SecretForm::whole);
    const frame::Secret hosts = frame::read_secret_file(known_hosts_, frame::SecretForm::whole);
    report_file_state(globals, key_words, key_, key_report_, key);
    report_file_state(globals, hosts_words, known_hosts_, hosts_report_, hosts);
    if (!dir.make("shipwarden-")) {
        // Taken before any other call can change errno. The text is also the memory of the last
        // report: the same reason on the next fetch stays silent, while another reason, or a
        // failure after a success, is logged again.
        const std::string why = std::strerror(errno);
        if (dir_report_ != why) {
            dir_report_ = why;
            say(globals, "No private directory for the deploy key could be made (", why.c_str(),
                "), fetching without it");
        }
    } else {
        dir_report_.clear();
    }
    std::string identity = dir.made() ? dir.path() + "/deploy_key" : "/dev/null";
    // An empty result from write means that no copy was made; ssh is then pointed at /dev/null,
    // which holds no key.
    if (key.usable() && dir.made() && dir.write("deploy_key", key.value).empty())
        identity = "/dev/null";
    // With StrictHostKeyChecking=yes an empty known-hosts file makes ssh refuse the host, so
    // without a pinned copy the fetch fails and does not accept an unknown key.
    std::string pinned = "/dev/null";
    if (hosts.usable() && dir.made()) {
        std::string copy = dir.write("known_hosts", hosts.value);
        if (!copy.empty())
            pinned = std::move(copy);
    }
    // The paths are made of plain characters only: nothing here needs quoting for the shell
    // git runs the command with, or for ssh's option parser.
    const std::string command =
        "ssh -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none"
        " -o IdentityFile=" +
        identity + " -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + pinned +
        " -o GlobalKnownHostsFile=/dev/null -o UpdateHostKeys=no -o ConnectTimeout=" +
        std::to_string(ssh_connect_timeout_s);
    set(env, "GIT_SSH_COMMAND", command);
    set(env, "GIT_SSH_VARIANT", "ssh");
    // PyDict_PopString returns 0 for a name that is not there, so only a real failure is negative.
    for (const char* name : {"GIT_SSH", "SSH_AUTH_SOCK", "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE"})
        frame::check_status(PyDict_PopString(env, name, nullptr));
    return digest_of(key, hosts);
}

// Hashes the files just as add_to does, so while their contents stay the same both give equal
// digests; the report states are left untouched.
std::string DeployKey::peek() const {
    return digest_of(frame::read_secret_file(key_, frame::SecretForm::whole),
                     frame::read_secret_file(known_hosts_, frame::SecretForm::whole));
}

}  // namespace shipwarden
