// The module timer: run counts, runs that do not count, and stopping.
#include "ovktimer/ovktimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include "net_test_support.h"
#include "ovkdbinone/ovkdbinone.h"

namespace {

using namespace ovkcppnet;

std::atomic<int> g_counting_runs{0};
std::atomic<int> g_idle_runs{0};

// Reports every run as done.
class counting_plugin : public ovkplugin {
  public:
    using ovkplugin::ovkplugin;
    int process() override {
        g_counting_runs.fetch_add(1);
        set_state(state_true);
        return 0;
    }
    static ovkplugin* create(bool own, const std::string& id, const std::string& t2, const std::string& t3,
                             const std::string& t4, const std::string& note) {
        return new counting_plugin(own, id, t2, t3, t4, note);
    }
};

// Never reports a run as done, so its count never goes down.
class idle_plugin : public ovkplugin {
  public:
    using ovkplugin::ovkplugin;
    int process() override {
        g_idle_runs.fetch_add(1);
        return 0;
    }
    static ovkplugin* create(bool own, const std::string& id, const std::string& t2, const std::string& t3,
                             const std::string& t4, const std::string& note) {
        return new idle_plugin(own, id, t2, t3, t4, note);
    }
};

_st_timer_module record(const std::string& id, plugin_factory create, std::uint32_t runs,
                        std::uint32_t period, bool own_thread = true) {
    _st_timer_module m;
    m.id = id;
    m.dbi.db_id = "db.none";
    m.run_count = runs;
    m.period_seconds = period;
    m.own_thread = own_thread;
    m.mod_create = create;
    m.dbi_create = &ovkcppbase::ovkdbinone::create;
    return m;
}

TEST(OvkTimer, AnEmptyTableStartsNothing) {
    nettest::init_process();
    const int threads = nettest::thread_count();
    ovktimer timer;
    EXPECT_EQ(0, timer.register_module({}));
    EXPECT_EQ(0, timer.create());
    EXPECT_EQ(threads, nettest::thread_count());
    timer.stop_timers();
}

TEST(OvkTimer, RunsExactlyItsCountThenStops) {
    nettest::init_process();
    ovktimer timer;
    std::map<std::string, _st_timer_module> table{{"a", record("a", &counting_plugin::create, 3, 0)},
                                                  {"z", record("z", &counting_plugin::create, 0, 0)}};
    ASSERT_EQ(0, timer.register_module(table));
    const int before = g_counting_runs.load();
    ASSERT_EQ(0, timer.create());
    ASSERT_TRUE(nettest::wait_until([&] { return g_counting_runs.load() - before >= 3; }));
    timer.stop_timers();
    EXPECT_EQ(3, g_counting_runs.load() - before);
}

TEST(OvkTimer, OnTheStartingThreadWhenNotOwnThread) {
    nettest::init_process();
    ovktimer timer;
    std::map<std::string, _st_timer_module> table{{"b", record("b", &counting_plugin::create, 2, 0, false)}};
    ASSERT_EQ(0, timer.register_module(table));
    const int before = g_counting_runs.load();
    ASSERT_EQ(0, timer.create());  // returns when the record's loop has ended
    EXPECT_EQ(2, g_counting_runs.load() - before);
    timer.stop_timers();
}

TEST(OvkTimer, StopEndsALoopThatSleepsItsPeriod) {
    nettest::init_process();
    ovktimer timer;
    std::map<std::string, _st_timer_module> table{{"i", record("i", &idle_plugin::create, 5, 1800)}};
    ASSERT_EQ(0, timer.register_module(table));
    const int before = g_idle_runs.load();
    ASSERT_EQ(0, timer.create());
    ASSERT_TRUE(nettest::wait_until([&] { return g_idle_runs.load() > before; }));
    timer.stop_timers();  // would take 30 minutes if the period were slept through
    EXPECT_EQ(1, g_idle_runs.load() - before);
}

TEST(OvkTimer, RegisterRefusesARecordWithoutFactory) {
    nettest::init_process();
    ovktimer timer;
    std::map<std::string, _st_timer_module> table{{"n", record("n", nullptr, 1, 0)}};
    EXPECT_EQ(-1, timer.register_module(table));
    table["n"] = record("n", &counting_plugin::create, 1, 0);
    table["n"].dbi_create = nullptr;
    EXPECT_EQ(-1, timer.register_module(table));
    timer.stop_timers();
}

}  // namespace
