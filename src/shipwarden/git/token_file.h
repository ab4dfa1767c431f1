// The access token kept in a file (QUOLVAT_AUTO_DEPLOY_GIT_TOKEN_FILE), as orchestrators hand
// out secrets. The file is read afresh for every network command, so a rotated secret is used
// by the next fetch and an expired one is never used again. main() decides (through the hook
// object) whether the file is in use; the state lives in module state as C++ values.
#pragma once

#include <Python.h>

#include <string>

#include "frame/ref.h"
#include "frame/secret_file.h"

namespace shipwarden {

// The words of a secret file's lines: "<what> <path> <problem>, <without>" when it turns
// unusable (or changes while unusable), "<what> <path> <again>" when it is usable again.
struct FileWords {
    const char* what;
    const char* without;
    const char* again;
};

// One line for each change of the file's state that `r` shows (`key`: the state last reported,
// empty for none); nothing while it stays as it was. Nothing of the content is in a line.
void report_file_state(PyObject* globals, const FileWords& words, const std::string& path,
                       std::string& key, const frame::Secret& r);

class TokenFile {
public:
    // Starts using the file at `path` (a str), or stops (nullptr), forgetting earlier reports;
    // a file that is unusable already is reported now.
    void use(PyObject* globals, PyObject* path);
    bool in_use() const noexcept { return in_use_; }

    // The token the file holds now, or None when it holds no usable token: why is logged once,
    // until the file changes.
    frame::Ref read(PyObject* globals);

    // The token the latest read found (empty for none), for scrubbing it from git's error text.
    const std::string& last_token() const noexcept { return last_token_; }

    // The token the file holds now (empty for none), read without a line about it.
    std::string peek() const;
    const std::string& path() const noexcept { return path_; }

private:
    bool in_use_ = false;
    std::string path_;        // file-system bytes
    std::string report_key_;  // the state of the file the last report was about; empty: none
    std::string last_token_;
};

}  // namespace shipwarden
