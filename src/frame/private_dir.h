// A directory of this process's own for files that must exist only while one child runs (a
// token a credential helper reads, a key ssh reads): made with mode 0700 under /dev/shm (memory,
// never a disk) or else the temporary directory, its files created anew (never through a link)
// with mode 0600, and everything in it removed with it when the object goes, however the run
// ended. Its path holds only [A-Za-z0-9/._-], so that it stands unquoted in a shell command or
// an ssh option (ssh splits an option at blanks and expands `%` and `~`). Plain POSIX calls.
#pragma once

#include <string>
#include <string_view>

namespace frame {

class PrivateDir {
public:
    PrivateDir() = default;
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

    // Makes the directory, named `prefix` and six random characters; false when no place took
    // it (errno says why). A second call keeps the first directory.
    bool make(const char* prefix) noexcept;
    bool made() const noexcept { return !path_.empty(); }
    const std::string& path() const noexcept { return path_; }

    // Writes `data` to the new file `name` in it (mode 0600) and gives the file's path, or an
    // empty string when it could not be written (errno says why).
    std::string write(const char* name, std::string_view data);

private:
    std::string path_;
};

}  // namespace frame
