// A blocking call off the GUI thread: the GUI thread keeps running events meanwhile, the result comes back
// on the GUI thread, and destroying the object mid-call waits for the call and drops its result.
#include "background_call.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <future>

#include "gui_test_support.h"

namespace {

TEST(background_call, runs_off_the_gui_thread_and_delivers_on_it) {
    // The call cannot end before the GUI thread has run a timer: a blocked GUI thread would never get there.
    std::promise<void> gui_ran;
    std::future<void> gui_ran_seen = gui_ran.get_future();
    std::atomic<bool> call_on_gui_thread{true};
    QThread* const gui = QThread::currentThread();
    int delivered = 0;
    QThread* delivered_on = nullptr;

    background_call call([&] {
        call_on_gui_thread = QThread::currentThread() == gui;
        gui_ran_seen.wait();
        return 7;
    });
    QObject::connect(&call, &background_call::finished, [&](int result) {
        delivered = result;
        delivered_on = QThread::currentThread();
    });
    QTimer::singleShot(50, [&] { gui_ran.set_value(); });
    ASSERT_TRUE(app_test::wait_until([&] { return delivered != 0; }));
    EXPECT_EQ(delivered, 7);
    EXPECT_EQ(delivered_on, gui);
    EXPECT_FALSE(call_on_gui_thread);
}

TEST(background_call, destroyed_mid_call_waits_for_it_and_drops_the_result) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ended{false};
    bool delivered = false;
    {
        auto call = std::make_unique<background_call>([&] {
            released.wait();
            ended = true;
            return 0;
        });
        QObject::connect(call.get(), &background_call::finished, [&](int) { delivered = true; });
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            release.set_value();
        });
        call.reset();
        EXPECT_TRUE(ended);
        releaser.join();
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(delivered);
}

TEST(background_call, an_exception_in_the_call_is_a_failed_result) {
    int delivered = 0;
    background_call call([]() -> int { throw std::runtime_error("no memory"); });
    QObject::connect(&call, &background_call::finished, [&](int result) { delivered = result; });
    ASSERT_TRUE(app_test::wait_until([&] { return delivered != 0; }));
    EXPECT_EQ(delivered, -1);
}

}  // namespace
