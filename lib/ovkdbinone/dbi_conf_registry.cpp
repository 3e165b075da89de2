// The process-wide registry of database configuration records, keyed by database id; the first record
// registered under an id stays.
#include "ovkdbinone/_st_dbi_conf.h"

namespace ovkcppnet {

std::map<std::string, _st_dbi_conf>& dbi_conf_registry::_map() {
    // Built on first use, which is on the start-up thread before any reader exists.
    static std::map<std::string, _st_dbi_conf> map;
    return map;
}

bool dbi_conf_registry::insert(const _st_dbi_conf& conf) {
    return _map().emplace(conf.db_id, conf).second;
}

std::optional<_st_dbi_conf> dbi_conf_registry::find(const std::string& db_id) {
    const auto& map = _map();
    const auto it = map.find(db_id);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace ovkcppnet
