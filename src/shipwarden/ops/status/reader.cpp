// read_status_file: bounded, never following a link, parsed from the file that was opened.
#include "ops/status/reader.h"

#include <cerrno>
#include <cstring>

#include "frame/call.h"
#include "frame/error.h"
#include "frame/gil.h"
#include "frame/regular_file.h"
#include "names.h"

namespace shipwarden::status {
namespace {
using frame::Ref;

// Whether the JSON text nests deeper than `limit` arrays and objects (brackets inside
// strings do not count).
bool too_deep(const std::string& text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 16 the seventeenth bracket still open ends the scan at once; the
            // rest of the text is not looked at.
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            // Unbalanced text can take the depth below zero. Such text is not JSON, and json.loads
            // refuses it later.
            --depth;
        }
    }
    return false;
}

}  // namespace

Reading read_status_file(const std::string& path) {
    Reading r;
    const std::string named = "the status file " + path;
    const std::string not_one = named + " is not a status document: ";
    frame::RegularFile file;
    {
        // The block ends before the parse so that the GIL is held again there; the Python calls
        // below need it.
        frame::WithoutGil released;
        file = frame::read_regular_file(path.c_str(), max_file_bytes);
    }
    using Problem = frame::RegularFile::Problem;
    switch (file.problem) {
        case Problem::none:
            break;
        case Problem::cannot_open:
            r.problem = file.error == ELOOP
                            ? not_one + "it is a symbolic link (not followed)"
                            : "cannot read " + named + ": " + std::strerror(file.error);
            return r;
        case Problem::cannot_read:
            r.problem = "cannot read " + named + ": " + std::strerror(file.error);
            return r;
        case Problem::not_regular:
            r.problem = not_one + "it is not a regular file";
            return r;
        case Problem::too_large:
            r.problem = not_one + "it is larger than " +
                        std::to_string(max_file_bytes / (1024 * 1024)) + " MiB";
            return r;
    }
    // Set before the content is judged, so a document refused below still reports its owner. After
    // the failures above it stays 0, which is also root's uid.
    r.owner = file.st.st_uid;
    // This has to come before json.loads: very deep nesting would raise RecursionError, which is
    // no ValueError and so would pass the handler below and reach the caller.
    if (too_deep(file.data, max_depth)) {
        r.problem = not_one + "nested deeper than " + std::to_string(max_depth) + " levels";
        return r;
    }
    Ref parsed;
    frame::catch_exception(
        [&] {
            // Bytes that are not UTF-8 become lone surrogates instead of failing the decode: 0xFF
            // is read as U+DCFF, and from_python's encoding step can turn it back into the same
            // byte.
            Ref text = frame::check(PyUnicode_Decode(file.data.data(),
                                                     static_cast<Py_ssize_t>(file.data.size()),
                                                     "utf-8", "surrogateescape"));
            Ref json = frame::import("json");
            parsed = frame::call_method(json.get(), n::loads, text.get());
        },
        [&](frame::Error& e) {
            // json.loads reports malformed text as JSONDecodeError, a kind of ValueError. Anything
            // else, such as MemoryError, says nothing about the file and goes on to the caller.
            if (!e.matches(PyExc_ValueError))
                throw;
            r.problem = named + " is not a status document";
        });
    if (!parsed)
        return r;
    Parsed checked = from_python(parsed.get());
    if (!checked.doc) {
        r.problem = checked.other_version ? named + " is not a version 1 status document"
                                          : not_one + checked.problem;
        return r;
    }
    // Both are handed over only after every check has passed, so a caller finds either the two of
    // them or a problem.
    r.parsed = std::move(parsed);
    r.doc = std::move(checked.doc);
    return r;
}

}  // namespace shipwarden::status
