// The abstract database interface that every service and every worker thread holds twice (local and remote).
// Kept because the program's design asks for it: its only implementation never opens, nothing here queries.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "ovkdbinone/_st_dbi_conf.h"

namespace ovkcppbase {

class ovkdbi {
  public:
    virtual ~ovkdbi() = default;
    virtual int open() = 0;
    virtual void close() = 0;
    virtual int execute(const std::string& sql) = 0;
    virtual int query(const std::string& sql, std::uint32_t offset, std::uint32_t count) = 0;
    virtual int transaction(int action) = 0;
    virtual int move(int where) = 0;
    virtual int get_field_value(const std::string& field, std::string& value) = 0;
    virtual int get_field_value(const std::string& field, std::int64_t& value) = 0;
    virtual int get_field_value(const std::string& field, char* buf, std::uint32_t bufsize,
                                std::uint32_t& len) = 0;
    virtual int get_field_value(const std::string& field, std::uint64_t& value) = 0;
    virtual int get_field_value(const std::string& field, double& value) = 0;
    virtual int get_field_value(const std::string& field, std::uint32_t& value) = 0;
    virtual int get_field_value(const std::string& field, std::int32_t& value) = 0;
    virtual int get_field_value(const std::string& field, bool& value) = 0;
    virtual int thread_init() = 0;
    virtual void thread_exit() = 0;

    bool is_open() const { return m_open; }
    const ovkcppnet::_st_dbi_conf& conf() const { return m_conf; }
    void set_conf(const ovkcppnet::_st_dbi_conf& conf) { m_conf = conf; }

  protected:
    std::recursive_mutex m_mutex;
    bool m_open = false;
    ovkcppnet::_st_dbi_conf m_conf;
};

}  // namespace ovkcppbase
