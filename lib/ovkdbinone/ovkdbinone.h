// The null database: never opens, fails every data operation with a log line, and only takes and
// releases a process-wide lock in its per-thread hooks.
#pragma once

#include "ovkdbinone/ovkdbi.h"

namespace ovkcppbase {

class ovkdbinone : public ovkdbi {
  public:
    ~ovkdbinone() override;
    // Factory installed for both database objects of every service; null when memory is exhausted.
    static ovkdbi* create();

    int open() override;
    void close() override;
    int execute(const std::string& sql) override;
    int query(const std::string& sql, std::uint32_t offset, std::uint32_t count) override;
    int transaction(int action) override;
    int move(int where) override;
    int get_field_value(const std::string& field, std::string& value) override;
    int get_field_value(const std::string& field, std::int64_t& value) override;
    int get_field_value(const std::string& field, char* buf, std::uint32_t bufsize,
                        std::uint32_t& len) override;
    int get_field_value(const std::string& field, std::uint64_t& value) override;
    int get_field_value(const std::string& field, double& value) override;
    int get_field_value(const std::string& field, std::uint32_t& value) override;
    int get_field_value(const std::string& field, std::int32_t& value) override;
    int get_field_value(const std::string& field, bool& value) override;
    int thread_init() override;
    void thread_exit() override;
    virtual int library_init();
    virtual void library_exit();

    // Whether library_init ran without a later library_exit.
    static bool library_initialised();

  private:
    // The line every data operation logs: why the call cannot be served.
    const char* _not_open_message() const;
};

// Serialises the per-thread and per-library hooks of every null database object.
extern std::recursive_mutex& g_dbi_lock;

}  // namespace ovkcppbase
