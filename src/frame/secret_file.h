// A secret kept in a file, as orchestrators hand secrets out (an access token, a webhook's
// shared secret): read afresh at each use, so that a rotated secret counts at once. The file is
// opened without following it into a FIFO's wait or a device's endless stream (non-blocking
// open, regular files only, a size limit); links are followed, since a mounted secret is a link
// into a folder the orchestrator swaps. The content is stripped of surrounding white space, as
// a secret file usually ends in a newline. Plain POSIX calls: usable without the GIL.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace frame {

// Far beyond any token or shared secret; a larger file is not what the setting meant to name.
inline constexpr std::size_t max_secret_size = 64 * 1024;

struct Secret {
    enum class Problem {
        none,
        missing,
        unreadable,
        not_regular,
        too_large,
        empty,
        line_break,
        nul
    };
    Problem problem = Problem::none;
    int error = 0;        // for missing and unreadable: errno
    struct stat st = {};  // the file's identity where it has one, to tell a later change apart
    std::string value;    // when there is no problem
    bool usable() const noexcept { return problem == Problem::none; }
};

// How a secret's content is taken: a token, stripped, whose line break or NUL inside would let
// it add lines to a line-based protocol or could not pass in an environment variable; or a
// whole file (a key, a list of host keys) exactly as it is.
enum class SecretForm { token, whole };

// The secret `path` (file-system bytes) holds now. An empty one (a token: one of white space
// only) is no usable secret; nor is a token with a line break or NUL inside.
Secret read_secret_file(const std::string& path, SecretForm form = SecretForm::token);

}  // namespace frame
