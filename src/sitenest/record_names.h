// Interned names of the profile record, its cookie snapshot and the size walk.
#pragma once

#include "frame/names.h"

namespace sitenest::rn {
using frame::Name;
// Instance attributes, in the order the constructor sets them.
inline Name name{"name"}, base_dir{"base_dir"}, profile_dir{"profile_dir"},
    user_data_dir{"user_data_dir"}, cookies_file{"cookies_file"}, config_file{"config_file"},
    display_name{"display_name"}, login_url{"login_url"}, detect_url{"detect_url"},
    custom_config{"_custom_config"}, is_logged_in{"_is_logged_in"};
// File and directory names of a profile.
inline Name user_data{"user_data"}, cookies_json{"cookies.json"}, config_json{"config.json"};
// Methods called through the instance.
inline Name ensure_dirs{"ensure_dirs"}, is_initialized{"is_initialized"},
    get_size_mb{"get_size_mb"};
// Path, dict and standard-library methods.
inline Name resolve{"resolve"}, is_relative_to{"is_relative_to"}, exists{"exists"},
    read_text{"read_text"}, mkdir{"mkdir"}, parent{"parent"}, is_dir{"is_dir"}, unlink{"unlink"},
    rglob{"rglob"}, glob{"glob"}, is_file{"is_file"}, stat{"stat"}, st_size{"st_size"}, get{"get"},
    update{"update"}, loads{"loads"}, dumps{"dumps"}, rmtree{"rmtree"}, scandir{"scandir"},
    close{"close"}, time{"time"}, round{"round"}, path{"path"}, isfile{"isfile"};
inline Name encoding{"encoding"}, utf_8{"utf-8"}, ensure_ascii{"ensure_ascii"}, indent{"indent"};
// Snapshot members of "cookies.json".
inline Name saved_at{"saved_at"}, count{"count"}, cookies{"cookies"};
inline Name star{"*"}, qualname{"__qualname__"};
// Modules and classes the size walk checks before taking the native route.
inline Name pathlib{"pathlib"}, posix{"posix"}, genericpath{"genericpath"}, PosixPath{"PosixPath"},
    os{"os"};
}  // namespace sitenest::rn

namespace sitenest::rn {
// Keys of the profile info dictionary beyond the four settings.
inline Name initialized{"initialized"}, size_mb{"size_mb"}, has_cookies{"has_cookies"};
}  // namespace sitenest::rn
