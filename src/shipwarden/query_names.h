// Interned names used by the repository queries and by the restart policy and trigger.
#pragma once

#include "frame/names.h"

namespace shipwarden::qn {
using frame::Name;
// git arguments
inline Name rev_parse{"rev-parse"}, HEAD{"HEAD"}, origin{"origin"}, tags{"--tags"}, diff{"diff"},
    name_only{"--name-only"};
// str methods and separators
inline Name splitlines{"splitlines"}, split{"split"}, endswith{"endswith"}, tab{"\t"};
// standard-library attributes reached by trigger_restart
inline Name sleep{"sleep"}, getpgrp{"getpgrp"}, killpg{"killpg"}, exit{"exit"};
}  // namespace shipwarden::qn
