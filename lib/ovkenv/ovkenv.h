// The process-wide environment store: dotted text keys mapped to text values, with typed setters and
// getters, through which start-up, the settings page, the services and the modules share run-time values.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

namespace ovkcppbase {

class ovkenv {
public:
    static void set_bool(const std::string& key, bool value);
    static void set_uint(const std::string& key, std::uint32_t value);
    static void set_int(const std::string& key, std::int32_t value);
    static void set_uint64(const std::string& key, std::uint64_t value);
    static void set_double(const std::string& key, double value);
    // Stores a text as it is (addresses, directories, versions, service names).
    static void set_string(const std::string& key, const std::string& value);

    static std::string get_string(const std::string& key);
    static bool get_bool(const std::string& key);
    static std::uint16_t get_ushort(const std::string& key);
    static std::int32_t get_int(const std::string& key);
    static std::uint32_t get_uint(const std::string& key);
    static double get_double(const std::string& key);

    // Copy of the whole map, for diagnostics and tests.
    static std::map<std::string, std::string> snapshot();

private:
    // Readers on worker threads may look keys up while the dialog thread inserts one.
    static std::shared_mutex m_lock;
    static std::map<std::string, std::string> m_env;
};

}  // namespace ovkcppbase
