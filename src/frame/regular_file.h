// Reading a small file that another process may have replaced by something else: the path is
// opened once, without following a symbolic link (unless asked to: a secret mounted by an
// orchestrator is a link by design), without waiting (a FIFO never holds the reader up), and
// only a regular file of bounded size is read. Plain POSIX calls: usable without the GIL.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "atomic_write.h"

namespace frame {

struct RegularFile {
    enum class Problem {
        none,
        cannot_open,  // `error` says why; ELOOP: the path names a symbolic link
        not_regular,  // a directory, FIFO, device or socket
        too_large,    // more than the limit (the file may still be growing)
        cannot_read,  // `error` says why
    };
    Problem problem = Problem::none;
    int error = 0;
    struct stat st = {};  // of the opened file, where it was opened
    std::string data;     // the whole content, when there is no problem
};

RegularFile read_regular_file(const char* path, std::size_t max_size, Links links = Links::refuse);

}  // namespace frame
