// The configuration record of one database connection and the process-wide registry of such records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace ovkcppnet {

struct _st_dbi_conf {
    std::string db_id;
    std::string name;
    std::string library;
    std::string note;
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    std::string database;
    std::string charset;
    std::uint32_t min_connections = 0;
    std::uint32_t max_connections = 0;
    std::string options;
};

// Filled on the start-up thread before any reader exists; the first record registered under an id stays.
class dbi_conf_registry {
  public:
    // Inserts conf under its db_id unless that id is present; true when inserted.
    static bool insert(const _st_dbi_conf& conf);
    static std::optional<_st_dbi_conf> find(const std::string& db_id);

  private:
    static std::map<std::string, _st_dbi_conf>& _map();
};

}  // namespace ovkcppnet
