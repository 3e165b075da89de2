// The process-wide environment store: dotted text keys mapped to text values, with typed setters and
// getters, through which start-up, the settings page, the services and the modules share run-time values.
#include "ovkenv/ovkenv.h"

#include <stdlib.h>

#include <charconv>
#include <mutex>
#include <utility>

#include "ovkstring/ovkstring.h"

namespace ovkcppbase {

namespace {

// Decimal text of a number; to_chars follows the "C" conventions and never the user's locale. The
// buffer holds the longest "%lf" text of a double (309 integer digits, sign, point and six decimals).
template <typename... Format>
std::string number_text(auto value, Format... format) {
    char buf[512];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), value, format...);
    return std::string(buf, r.ptr);
}

}  // namespace

std::shared_mutex& ovkenv::_lock() {
    static auto* const lock = new std::shared_mutex;
    return *lock;
}

std::map<std::string, std::string>& ovkenv::_env() {
    static auto* const env = new std::map<std::string, std::string>;
    return *env;
}

void ovkenv::_store(const std::string& key, std::string value) {
    std::unique_lock lock(_lock());
    _env()[key] = std::move(value);
}

bool ovkenv::_find(const std::string& key, std::string& value) {
    std::shared_lock lock(_lock());
    const auto& env = _env();
    const auto it = env.find(key);
    if (it == env.end()) return false;
    value = it->second;
    return true;
}

// The system only ever sets true; false is stored as the text that reads back as false.
void ovkenv::set_bool(const std::string& key, bool value) {
    _store(key, value ? "1" : "0");
}

void ovkenv::set_uint(const std::string& key, std::uint32_t value) {
    _store(key, number_text(value));
}

void ovkenv::set_int(const std::string& key, std::int32_t value) {
    _store(key, number_text(value));
}

void ovkenv::set_uint64(const std::string& key, std::uint64_t value) {
    _store(key, number_text(value));
}

void ovkenv::set_double(const std::string& key, double value) {
    _store(key, number_text(value, std::chars_format::fixed, 6));
}

void ovkenv::set_string(const std::string& key, const std::string& value) {
    _store(key, value);
}

std::string ovkenv::get_string(const std::string& key) {
    std::string value;
    _find(key, value);
    return value;
}

bool ovkenv::get_bool(const std::string& key) {
    std::string value;
    if (!_find(key, value)) return false;
    return value != "0" && value != "false";
}

std::uint16_t ovkenv::get_ushort(const std::string& key) {
    std::string value;
    if (!_find(key, value)) return 0;
    return static_cast<std::uint16_t>(ovkstring::to_uint(value));
}

std::int32_t ovkenv::get_int(const std::string& key) {
    std::string value;
    if (!_find(key, value)) return 0;
    return ovkstring::to_int(value);
}

std::uint32_t ovkenv::get_uint(const std::string& key) {
    std::string value;
    if (!_find(key, value)) return 0;
    return ovkstring::to_uint(value);
}

double ovkenv::get_double(const std::string& key) {
    std::string value;
    if (!_find(key, value)) return 0.0;
    return ovkstring::to_double(value);
}

std::map<std::string, std::string> ovkenv::snapshot() {
    std::shared_lock lock(_lock());
    return _env();
}

}  // namespace ovkcppbase
