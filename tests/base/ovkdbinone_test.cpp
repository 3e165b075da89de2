// The null database and the database configuration registry: every data operation fails with its line,
// the per-thread hooks only pass through the process-wide lock, the first registered record stays.
#include "ovkdbinone/ovkdbinone.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ovkutil_test_support.h"

using ovkcppbase::ovkdbi;
using ovkcppbase::ovkdbinone;

namespace {

using DbiNone = ovktest::LogCapture;

// A null database that believes it is open: the state in which the operations report misuse instead.
class opened_dbinone : public ovkdbinone {
  public:
    // m_open is set directly because open() on this type fails. This is the only way to get an
    // object that reports itself as open.
    opened_dbinone() { m_open = true; }
};

// Pairs the short function name expected in the log line with a call made through the base-class
// interface.
struct operation {
    const char* function;
    std::function<int(ovkdbi&)> call;
};

// Log lines name functions fully qualified, and this prefix turns the short names into those
// qualified names.
const std::string k_api = "ovkcppbase::ovkdbinone::";

std::vector<operation> data_operations() {
    // There are eleven calls: four plain operations and seven get_field_value overloads. The
    // overloads share one logged name, and each call is expected to return -1.
    return {
        {"execute", [](ovkdbi& db) { return db.execute("select 1"); }},
        {"query", [](ovkdbi& db) { return db.query("select 1", 0, 10); }},
        {"transaction", [](ovkdbi& db) { return db.transaction(1); }},
        {"move", [](ovkdbi& db) { return db.move(0); }},
        {"get_field_value",
         [](ovkdbi& db) {
             std::string v;
             return db.get_field_value("f", v);
         }},
        {"get_field_value",
         [](ovkdbi& db) {
             std::int64_t v;
             return db.get_field_value("f", v);
         }},
        {"get_field_value",
         [](ovkdbi& db) {
             char buf[8];
             std::uint32_t len = 0;
             return db.get_field_value("f", buf, sizeof(buf), len);
         }},
        {"get_field_value",
         [](ovkdbi& db) {
             std::uint64_t v;
             return db.get_field_value("f", v);
         }},
        {"get_field_value",
         [](ovkdbi& db) {
             double v;
             return db.get_field_value("f", v);
         }},
        {"get_field_value",
         [](ovkdbi& db) {
             std::uint32_t v;
             return db.get_field_value("f", v);
         }},
        {"get_field_value",
         [](ovkdbi& db) {
             std::int32_t v;
             return db.get_field_value("f", v);
         }},
    };
}

TEST_F(DbiNone, OpenFailsAndLeavesTheObjectClosed) {
    const std::unique_ptr<ovkdbi> db(ovkdbinone::create());
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(db->is_open());
    clear_queue();
    // open returns -1, logs exactly one line and leaves the object closed, as is_open shows before
    // and after.
    EXPECT_EQ(db->open(), -1);
    EXPECT_TRUE(logged_once(k_api + "open", "it's error to enter here, the api is not open"));
    EXPECT_FALSE(db->is_open());
}

TEST_F(DbiNone, EveryDataOperationFailsWithOneLine) {
    struct state {
        const char* name;
        std::function<std::unique_ptr<ovkdbi>()> make;
        const char* message;
    };
    // The logged message depends on the state. A closed object says it has not been opened, while
    // the object forced open gives the other text.
    const state states[] = {
        {"closed", [] { return std::unique_ptr<ovkdbi>(ovkdbinone::create()); },
         "database has not been opened"},
        {"open", [] { return std::unique_ptr<ovkdbi>(new opened_dbinone); },
         "it's error to enter here, the api is not open"},
    };
    for (const state& s : states) {
        const std::unique_ptr<ovkdbi> db = s.make();
        for (const operation& op : data_operations()) {
            SCOPED_TRACE(std::string(s.name) + " " + op.function);
            clear_queue();
            EXPECT_EQ(op.call(*db), -1);
            // Each call must produce exactly one line, under the qualified name of its own
            // function.
            EXPECT_TRUE(logged_once(k_api + op.function, s.message));
        }
    }
}

TEST_F(DbiNone, BoolFieldReadsThroughTheIntegerForm) {
    const std::unique_ptr<ovkdbi> db(ovkdbinone::create());
    bool value = true;
    clear_queue();
    // The bool overload leaves its output untouched on failure. It logs two lines in order: first
    // the failure of the overload it reads through, then its own line about that call failing.
    EXPECT_EQ(db->get_field_value("f", value), -1);
    EXPECT_TRUE(value);
    const auto lines = queued();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(has_line({lines[0]}, k_api + "get_field_value", "database has not been opened"));
    EXPECT_TRUE(has_line({lines[1]}, k_api + "get_field_value", "this->get_field_value failed"));
}

// Another thread parks between its thread_init and thread_exit while this thread tries the global
// lock. The lock being free shows that thread_init does not keep it after returning.
TEST_F(DbiNone, ThreadHooksHoldTheLockOnlyForTheCall) {
    const std::unique_ptr<ovkdbi> mine(ovkdbinone::create());
    std::promise<void> entered;
    std::promise<void> leave;
    std::thread other([&] {
        const std::unique_ptr<ovkdbi> db(ovkdbinone::create());
        EXPECT_EQ(db->thread_init(), 0);
        entered.set_value();
        leave.get_future().wait();
        db->thread_exit();
    });
    entered.get_future().wait();
    // The other thread is between its thread_init and thread_exit: the lock is free.
    ASSERT_TRUE(ovkcppbase::g_dbi_lock.try_lock());
    ovkcppbase::g_dbi_lock.unlock();
    EXPECT_EQ(mine->thread_init(), 0);
    mine->thread_exit();
    leave.set_value();
    other.join();

    // The lock is recursive: a hook called while the lock is held by the same thread goes through.
    const std::lock_guard<std::recursive_mutex> held(ovkcppbase::g_dbi_lock);
    EXPECT_EQ(mine->thread_init(), 0);
    mine->thread_exit();
}

TEST_F(DbiNone, LibraryHooksSetAndClearTheFlag) {
    ovkdbinone db;
    // library_init sets a static flag that library_exit clears again.
    EXPECT_EQ(db.library_init(), 0);
    EXPECT_TRUE(ovkdbinone::library_initialised());
    db.library_exit();
    EXPECT_FALSE(ovkdbinone::library_initialised());
}

TEST(DbiConfRegistry, FirstRecordUnderAnIdStays) {
    using ovkcppnet::_st_dbi_conf;
    using ovkcppnet::dbi_conf_registry;
    _st_dbi_conf first;
    first.db_id = "test.dbinone.first";
    first.name = "dbi.none";
    first.host = "127.0.0.1";
    first.port = 3306;
    first.charset = "gbk";
    _st_dbi_conf second = first;
    second.host = "10.0.0.1";

    EXPECT_TRUE(dbi_conf_registry::insert(first));
    // Inserting a second record under an existing db_id returns false and keeps the first record,
    // so the host found stays 127.0.0.1.
    EXPECT_FALSE(dbi_conf_registry::insert(second));
    const auto found = dbi_conf_registry::find("test.dbinone.first");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->host, "127.0.0.1");
    EXPECT_EQ(found->port, 3306);
    // find never inserts: asking twice finds nothing twice.
    EXPECT_FALSE(dbi_conf_registry::find("test.dbinone.never").has_value());
    EXPECT_FALSE(dbi_conf_registry::find("test.dbinone.never").has_value());

    // A worker copies the record into its database object.
    const std::unique_ptr<ovkdbi> db(ovkdbinone::create());
    // A new object starts with an empty configuration, and set_conf copies the found record into
    // it.
    EXPECT_TRUE(db->conf().db_id.empty());
    db->set_conf(*found);
    EXPECT_EQ(db->conf().charset, "gbk");
}

}  // namespace
