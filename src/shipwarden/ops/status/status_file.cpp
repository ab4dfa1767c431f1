// The status document's writer.
#include "ops/status/status_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "calls.h"
#include "frame/atomic_write.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/gil.h"
#include "frame/text.h"

namespace shipwarden {
namespace {
using frame::Ref;

// Creates the missing directories above `path`, like `mkdir -p` of its parent.
int make_parents(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

// Replaces the document whole (readers see the old one or the new one); 0 or an errno.
int replace_whole(const std::string& path, std::string_view data) {
    frame::WithoutGil released;
    if (const int err = make_parents(path))
        return err;
    return frame::replace_file(path.c_str(), data, 0644, frame::Links::refuse);
}

}  // namespace

// The first failure is logged, then nothing until a write succeeds again.
void StatusFile::report(PyObject* g, const Ref& problem) {
    if (problem && !write_failing_)
        log(g, frame::join("Status file not written: ", problem).get());
    else if (!problem && write_failing_)
        log(g, frame::join("Status file written again: ", fs_str(path_)).get());
    write_failing_ = static_cast<bool>(problem);
}

void StatusFile::write(PyObject* g, const status::Document& doc) {
    Ref problem;
    frame::catch_exception([&] { write_or_raise(doc); },
                           [&](frame::Error& e) { problem = frame::str_of(e.value()); });
    report(g, problem);
}

// One write of the whole document; a failure raises OSError naming the file.
void StatusFile::write_or_raise(const status::Document& doc) {
    std::string data;
    if (doc.boot_id) {
        data = status::to_json(doc);
    } else {
        // Readings of a boot clock nobody can name compare with nothing.
        status::Document unnamed = doc;
        status::keep_boot_readings_for(unnamed, std::nullopt);
        data = status::to_json(unnamed);
    }
    if (const int err = replace_whole(path_, data)) {
        Ref filename = fs_str(path_);
        if (const char* why = frame::refusal(err))
            frame::raise_format(PyExc_OSError, "%U %s", filename.get(), why);
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
        frame::raise_pending();
    }
}

}  // namespace shipwarden
