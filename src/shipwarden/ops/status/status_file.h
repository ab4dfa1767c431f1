// The status file: the published status document (tracker.h), written atomically to the file
// named by QUOLVAT_AUTO_DEPLOY_STATUS_FILE at each change of state, and read back by
// `shipwarden-status` (reader.h).
#pragma once

#include <Python.h>

#include <string>

#include "frame/ref.h"
#include "ops/status/schema.h"

namespace shipwarden {

// A write that fails never reaches the watcher: the first failure is logged, the rest are
// silent until a write succeeds again (which is logged too). The file is never written
// through a symbolic link (frame::Links::refuse).
class StatusFile {
public:
    explicit StatusFile(std::string path) : path_(std::move(path)) {}

    // Writes `doc`, the document just published, whole (readers see the old file or the new
    // one). Its boot readings go with it only when the clock's identity is known.
    void write(PyObject* g, const status::Document& doc);
    // A problem met while keeping the document, reported like a failed write (empty: none).
    void report(PyObject* g, const frame::Ref& problem);

private:
    void write_or_raise(const status::Document& doc);

    std::string path_;  // file-system bytes
    bool write_failing_ = false;
};

}  // namespace shipwarden
