// Reading a status document back (the status command, check-now): the file is opened once
// without following a link or waiting on a FIFO, only a regular file of bounded size is read,
// and the document is parsed from what was read and checked against the schema.
#pragma once

#include <Python.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "frame/ref.h"
#include "ops/status/schema.h"

namespace shipwarden::status {

// Far beyond any document the watcher writes (its error message is cut at 16 KiB).
inline constexpr std::size_t max_file_bytes = 1024 * 1024;
// A document nests three levels; a deeper one is not one, and is refused before parsing.
inline constexpr int max_depth = 16;

struct Reading {
    frame::Ref parsed;            // what json.loads gave, for a valid document
    std::optional<Document> doc;  // the valid document
    std::string problem;          // one line, when there is no document
    uid_t owner = 0;              // of the file that was read
};

// Needs the GIL (json.loads); releases it while reading the file.
Reading read_status_file(const std::string& path);

}  // namespace shipwarden::status
