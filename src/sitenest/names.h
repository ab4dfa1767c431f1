// Interned names and fixed strings of the profile store, each defined once.
#pragma once

#include "frame/names.h"

namespace sitenest::n {
using frame::Name;
// Module globals and the host's names.
inline Name json{"json"}, os{"os"}, shutil{"shutil"}, time{"time"}, Path{"Path"};
inline Name logger{"logger"}, get_preset_profiles{"get_preset_profiles"};
inline Name Sitenest{"Sitenest"}, SitenestManager{"SitenestManager"};
inline Name preset_cache{"_PRESET_PROFILES_CACHE"}, profile_manager{"_profile_manager"};
inline Name get_hostroll{"get_hostroll"}, list_sites{"list_sites"};
inline Name debug{"debug"}, info{"info"}, warning{"warning"}, error{"error"};
inline Name file{"__file__"}, qualname{"__qualname__"}, init{"__init__"};
// Record attributes, in the order the constructor sets them.
inline Name name{"name"}, base_dir{"base_dir"}, profile_dir{"profile_dir"},
    user_data_dir{"user_data_dir"}, cookies_file{"cookies_file"}, config_file{"config_file"},
    display_name{"display_name"}, login_url{"login_url"}, detect_url{"detect_url"},
    custom_config{"_custom_config"}, is_logged_in{"_is_logged_in"};
// Keys of the profile info dictionary beyond the four settings, and the preset's fallback.
inline Name initialized{"initialized"}, size_mb{"size_mb"}, has_cookies{"has_cookies"},
    home_url{"home_url"};
// Snapshot members of "cookies.json".
inline Name saved_at{"saved_at"}, count{"count"}, cookies{"cookies"};
// Methods called through a record or a manager.
inline Name ensure_dirs{"ensure_dirs"}, is_initialized{"is_initialized"},
    get_size_mb{"get_size_mb"}, get_profile{"get_profile"}, update_config{"update_config"},
    to_dict{"to_dict"}, delete_profile{"delete_profile"};
// Path, dict and standard-library attributes.
inline Name resolve{"resolve"}, is_relative_to{"is_relative_to"}, exists{"exists"},
    read_text{"read_text"}, mkdir{"mkdir"}, parent{"parent"}, is_dir{"is_dir"}, unlink{"unlink"},
    rglob{"rglob"}, glob{"glob"}, is_file{"is_file"}, stat{"stat"}, st_size{"st_size"}, get{"get"},
    update{"update"}, loads{"loads"}, dumps{"dumps"}, rmtree{"rmtree"}, scandir{"scandir"},
    close{"close"}, round{"round"}, path{"path"}, isfile{"isfile"}, home{"home"},
    expanduser{"expanduser"}, isabs{"isabs"}, iterdir{"iterdir"}, startswith{"startswith"};
inline Name encoding{"encoding"}, ensure_ascii{"ensure_ascii"}, indent{"indent"},
    parents{"parents"}, exist_ok{"exist_ok"};
// Fixed strings: file names, the settings file's key, patterns.
inline Name user_data{"user_data"}, cookies_json{"cookies.json"}, config_json{"config.json"},
    quolvat_dir{".quolvat"}, sitenests{"sitenests"}, data_dir{"data_dir"}, utf_8{"utf-8"}, dot{"."},
    star{"*"}, empty{""};
// Modules, classes and functions the native routes check before they apply.
inline Name pathlib{"pathlib"}, posix{"posix"}, genericpath{"genericpath"}, PosixPath{"PosixPath"},
    io{"io"}, io_impl{"_io"}, open{"open"}, text_encoding{"text_encoding"},
    write_text{"write_text"};
inline Name posixpath{"posixpath"}, lstat{"lstat"}, readlink{"readlink"}, getcwd{"getcwd"},
    isdir{"isdir"}, realpath{"realpath"}, fget{"fget"}, truediv{"__truediv__"},
    with_segments{"with_segments"}, fspath_method{"__fspath__"}, str_method{"__str__"},
    eq{"__eq__"}, lt{"__lt__"};
// The default number of walking threads.
inline Name process_cpu_count{"process_cpu_count"};
}  // namespace sitenest::n
