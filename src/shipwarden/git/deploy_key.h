// A deploy key for git over ssh (QUOLVAT_AUTO_DEPLOY_SSH_KEY_FILE) and the known-hosts file that
// pins the hosts' keys (QUOLVAT_AUTO_DEPLOY_SSH_KNOWN_HOSTS). Both are read afresh for each
// fetch and copied into the command's private directory (frame/private_dir.h): ssh refuses a
// key that others may read, and a secret mount is often mode 0444. git runs ssh through
// GIT_SSH_COMMAND, which wins over core.sshCommand and GIT_SSH, so that nothing else of ssh's is
// used (no agent, no configuration file, no other key or known host) and nothing ever prompts.
// The key's content is in no command line, no environment and no log line.
#pragma once

#include <Python.h>

#include <string>

#include "frame/private_dir.h"

namespace shipwarden {

// ssh's own limit for reaching the host; the fetch's time-out still bounds the whole command.
inline constexpr int ssh_connect_timeout_s = 30;

class DeployKey {
public:
    // Starts using the two files (file-system bytes), or stops (an empty `key`), forgetting
    // earlier reports; a file unusable already is reported now.
    void use(PyObject* globals, std::string key, std::string known_hosts);
    bool in_use() const noexcept { return !key_.empty(); }
    const std::string& key_path() const noexcept { return key_; }
    const std::string& known_hosts_path() const noexcept { return known_hosts_; }

    // Sets GIT_SSH_COMMAND (and what goes with it) in `env`, the environment of one network
    // command, with copies of both files in `dir`. A file that holds nothing usable is
    // reported once per state of the file, and ssh then runs without a key or with no host
    // pinned: it fails, never asking. Gives the digest of what the files held.
    std::string add_to(PyObject* globals, PyObject* env, frame::PrivateDir& dir);

    // The digest of what the files hold now, read without a line about them.
    std::string peek() const;

private:
    std::string key_, known_hosts_;  // file-system bytes
    std::string key_report_, hosts_report_, dir_report_;
};

}  // namespace shipwarden
