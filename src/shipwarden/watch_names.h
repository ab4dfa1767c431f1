// Interned names used by the watch loop.
#pragma once

#include "frame/names.h"

namespace shipwarden::wn {
using frame::Name;
inline Name sleep{"sleep"}, CancelledError{"CancelledError"}, is_coroutine{"_is_coroutine"};
// git arguments of the reset and the clean
inline Name reset{"reset"}, hard{"--hard"}, clean{"clean"}, fd{"-fd"}, exclude{"-e"},
    dockerfile{"Dockerfile"}, logs{"*.log"};
}  // namespace shipwarden::wn
