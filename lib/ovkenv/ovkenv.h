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
    // Numbers are stored as "%u", "%d", "%llu" and "%lf" texts with the "C" conventions, whatever the
    // user's locale.
    static void set_bool(const std::string& key, bool value);
    static void set_uint(const std::string& key, std::uint32_t value);
    static void set_int(const std::string& key, std::int32_t value);
    static void set_uint64(const std::string& key, std::uint64_t value);
    static void set_double(const std::string& key, double value);
    // Stores a text as it is (addresses, directories, versions, service names).
    static void set_string(const std::string& key, const std::string& value);

    // Absent keys read as the empty text, false, 0 or 0.0.
    static std::string get_string(const std::string& key);
    // "0" and "false" are false; every other stored text is true.
    static bool get_bool(const std::string& key);
    // The text as strtoul reads it with a 32-bit unsigned long, cut to its low 16 bits.
    static std::uint16_t get_ushort(const std::string& key);
    // The text as atoi reads it; out-of-range values saturate.
    static std::int32_t get_int(const std::string& key);
    // The text as strtoul reads it with a 32-bit unsigned long.
    static std::uint32_t get_uint(const std::string& key);
    // The text as strtod reads it in the "C" locale.
    static double get_double(const std::string& key);

    // Copy of the whole map, for diagnostics and tests.
    static std::map<std::string, std::string> snapshot();

  private:
    static void _store(const std::string& key, std::string value);
    // Copies the value of key into value; false when the key is absent.
    static bool _find(const std::string& key, std::string& value);

    // Readers on worker threads may look keys up while the dialog thread inserts one. Both live from
    // their first use to the end of the process, so that code running during static initialisation or
    // destruction elsewhere still finds them.
    static std::shared_mutex& _lock();
    static std::map<std::string, std::string>& _env();
};

}  // namespace ovkcppbase
