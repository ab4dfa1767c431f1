// Interned names of the entry point: environment keys and the names main() looks up.
#pragma once

#include "frame/names.h"

namespace shipwarden::entry_n {
using frame::Name;
inline Name disable_var{"QUOLVAT_AUTO_DEPLOY_DISABLE"}, repo_var{"QUOLVAT_AUTO_DEPLOY_REPO"},
    branch_var{"QUOLVAT_AUTO_DEPLOY_BRANCH"}, interval_var{"QUOLVAT_AUTO_DEPLOY_INTERVAL"},
    token_var{"QUOLVAT_AUTO_DEPLOY_GIT_TOKEN"};
inline Name path{"path"}, isdir{"isdir"}, join{"join"}, dot_git{".git"}, one{"1"};
inline Name remote{"remote"}, get_url{"get-url"}, origin{"origin"}, lower{"lower"};
}  // namespace shipwarden::entry_n
