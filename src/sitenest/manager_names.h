// Interned names and fixed strings of the profile manager.
#pragma once

#include "frame/names.h"

namespace sitenest::mn {
using frame::Name;
// Attributes and methods called on paths, records and standard modules.
inline Name base_dir{"base_dir"}, home{"home"}, exists{"exists"}, read_text{"read_text"},
    encoding{"encoding"}, loads{"loads"}, get{"get"}, path{"path"}, expanduser{"expanduser"},
    isabs{"isabs"}, mkdir{"mkdir"}, parents{"parents"}, exist_ok{"exist_ok"};
inline Name get_profile{"get_profile"}, ensure_dirs{"ensure_dirs"}, update_config{"update_config"},
    is_initialized{"is_initialized"}, to_dict{"to_dict"}, delete_profile{"delete_profile"};
inline Name iterdir{"iterdir"}, is_dir{"is_dir"}, is_file{"is_file"}, name{"name"},
    startswith{"startswith"}, rglob{"rglob"}, stat{"stat"}, st_size{"st_size"};
// Fixed strings.
inline Name utf8{"utf-8"}, quolvat_dir{".quolvat"}, config_json{"config.json"},
    sitenests{"sitenests"}, data_dir{"data_dir"}, dot{"."}, star{"*"}, empty{""};
}  // namespace sitenest::mn
