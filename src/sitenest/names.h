// Interned names and fixed strings of the profile store.
#pragma once

#include "frame/names.h"

namespace sitenest::n {
using frame::Name;
inline Name json{"json"}, os{"os"}, shutil{"shutil"}, time{"time"}, Path{"Path"};
inline Name logger{"logger"}, get_preset_profiles{"get_preset_profiles"};
inline Name Sitenest{"Sitenest"}, SitenestManager{"SitenestManager"};
inline Name preset_cache{"_PRESET_PROFILES_CACHE"}, profile_manager{"_profile_manager"};
inline Name get_hostroll{"get_hostroll"}, list_sites{"list_sites"}, get{"get"};
inline Name debug{"debug"}, info{"info"}, warning{"warning"}, error{"error"};
inline Name name{"name"}, display_name{"display_name"}, login_url{"login_url"},
    detect_url{"detect_url"}, home_url{"home_url"}, empty{""};
inline Name file{"__file__"};
}  // namespace sitenest::n
