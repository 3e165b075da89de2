// The application's whole life in this process: start-up, the main window until "退出", and the exit that
// tears down every service, a running proxy included. And the real program without a graphical session.
#include "CzandrelApp.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CzandrelDlg.h"
#include "app/app_test_support.h"
#include "app_icon.h"
#include "common/util/util_env.h"
#include "common/util/util_netsrv.h"
#include "common/util/util_proxy.h"
#include "common/util/util_timer.h"
#include "exit_signals.h"
#include "gui_test_support.h"
#include "ovkenv/ovkenv.h"
#include "ovknetsrv/ovknetsrv.h"
#include "platform/linux_process.h"
#include "platform/single_instance.h"
#include "product/zandrel_process.h"
#include "support/loopback.h"
#include "support/process_runner.h"
#include "support/silent_name_server.h"

namespace {

using zandrel_test::loopback;

TEST(CzandrelApp, runs_until_exit_is_confirmed_and_then_tears_every_service_down) {
    app_test::private_dirs dirs;
    CzandrelApp app;
    const std::uint16_t port = loopback::free_port();
    ASSERT_NE(port, 0);
    bool checked = false;
    std::unique_ptr<app_test::message_box_answerer> yes;
    QTimer::singleShot(0, [&] {
        CzandrelDlg* dlg = app.main_dialog();
        ASSERT_NE(dlg, nullptr);
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
        EXPECT_TRUE(ovkcppnet::ovknetsrv::running("nsid.mng.http"));
        EXPECT_EQ(ovkcppbase::ovkenv::get_string("app.current.version"),
                  ovkplatform::linux_process::compiled_version());
        EXPECT_EQ(ovkcppbase::ovkenv::get_string("app.version.type"), "general.version");

        ovkproduct::_st_proxy_service conf;
        conf.local_port = port;
        ASSERT_EQ(ovkproduct::util_proxy::start(conf), 0);
        ASSERT_TRUE(loopback::accepts(port));

        // Closing the window keeps the program; "否" keeps it too.
        dlg->close();
        {
            app_test::message_box_answerer no(QStringLiteral("否"));
            dlg->exit_action()->trigger();
            EXPECT_TRUE(app_test::wait_until([&] { return no.answered(); }));
        }
        EXPECT_EQ(app.main_dialog(), dlg);
        checked = true;
        // "是" ends the event loop: InitInstance returns once its exit has run.
        yes = std::make_unique<app_test::message_box_answerer>(QStringLiteral("是"));
        dlg->exit_action()->trigger();
    });
    EXPECT_EQ(app.InitInstance(), 0);
    EXPECT_TRUE(checked);
    ASSERT_NE(yes, nullptr);
    EXPECT_TRUE(yes->answered());
    EXPECT_EQ(app.main_dialog(), nullptr);
    EXPECT_FALSE(ovkcppnet::ovknetsrv::running(ovkproduct::util_proxy::local_nsid));
    EXPECT_FALSE(loopback::accepts(port));
}

// SIGTERM, SIGINT and SIGHUP while the window runs: the exit of "退出" without its question, status 0, every
// service torn down and the log saved with the signal's line.
class CzandrelAppSignal : public ::testing::TestWithParam<int> {};

TEST_P(CzandrelAppSignal, takes_the_exit_of_quit_without_its_question) {
    app_test::private_dirs dirs;
    // The log the start-up switches on, in the private state folder.
    const product_test::log_probe log(ovkcppbase::ovkdbglog::_default_path());
    CzandrelApp app;
    const std::uint16_t port = loopback::free_port();
    ASSERT_NE(port, 0);
    bool raised = false;
    QTimer::singleShot(0, [&] {
        EXPECT_EQ(app.main_dialog()->windowIcon().pixmap(32, 32).toImage(), app_icon::image(32));
        ovkproduct::_st_proxy_service conf;
        conf.local_port = port;
        ASSERT_EQ(ovkproduct::util_proxy::start(conf), 0);
        ASSERT_TRUE(loopback::accepts(port));
        raised = ::raise(GetParam()) == 0;
    });
    // A question would be answered "否" and keep the program: the test would then end only by its time-out.
    app_test::modal_catcher boxes;
    EXPECT_EQ(app.InitInstance(), 0);
    EXPECT_TRUE(raised);
    EXPECT_TRUE(boxes.texts().isEmpty()) << boxes.texts().join('|').toStdString();
    EXPECT_EQ(app.main_dialog(), nullptr);
    EXPECT_FALSE(ovkcppnet::ovknetsrv::running(ovkproduct::util_proxy::local_nsid));
    EXPECT_FALSE(loopback::accepts(port));
    EXPECT_TRUE(ovkcppbase::ovkdbglog::current()->empty()) << "the exit saved the log";
    EXPECT_EQ(ovkcppbase::ovkdbglog::current()->path(), ovkcppbase::ovkdbglog::_default_path());
    EXPECT_TRUE(log.logged("CzandrelApp::_on_exit_signal", std::string(exit_signals::name(GetParam())) +
                                                               " received: leaving as through \"退出\""));
    // The handlers are the earlier ones again.
    struct sigaction now {};
    ::sigaction(GetParam(), nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Signals, CzandrelAppSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(exit_signals::name(info.param));
                         });

// The version check still waits for its server's name (its name server never answers, a real one in a
// namespace of the test's own) when SIGTERM comes: the exit drops the lookup instead of waiting for it.
TEST(CzandrelApp, the_exit_does_not_wait_for_the_version_checks_lookup) {
    if (!zandrel_test::silent_name_server::run_current_test(
            {{"ZANDREL_UPDATE_SERVER", zandrel_test::silent_name_server::host}})) {
        return;
    }
    app_test::private_dirs dirs;
    CzandrelApp app;
    bool raised = false;
    // Well inside the version check's connect time-out, so its lookup is under way.
    QTimer::singleShot(500, [&] { raised = ::raise(SIGTERM) == 0; });
    app_test::modal_catcher boxes;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(app.InitInstance(), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(raised);
    EXPECT_EQ(app.main_dialog(), nullptr);
    EXPECT_FALSE(ovkcppnet::ovknetsrv::running("nsid.mng.http"));
    // Far below the name server's own time-outs (minutes), which the exit used to wait out.
    EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(CzandrelApp, a_second_copy_is_refused_with_its_message_and_starts_nothing) {
    app_test::private_dirs dirs;
    ovkplatform::single_instance first;
    ASSERT_EQ(first.acquire(), ovkplatform::single_instance::result::acquired);
    CzandrelApp second;
    app_test::message_box_answerer ok(QStringLiteral("OK"));
    EXPECT_EQ(second.InitInstance(), 1);
    EXPECT_TRUE(ok.answered());
    EXPECT_EQ(ok.text(), QStringLiteral("软件已经在运行，请勿重复运行多个软件实例！"));
    EXPECT_EQ(ok.window_icon().pixmap(32, 32).toImage(), app_icon::image(32)) << "the program's own icon";
    EXPECT_EQ(second.main_dialog(), nullptr);
    EXPECT_FALSE(ovkcppnet::ovknetsrv::running("nsid.mng.http"));
}

TEST(CzandrelApp, a_service_that_does_not_start_ends_the_start_up_with_its_message_and_releases_all) {
    app_test::private_dirs dirs;
    // The HTTP client service already runs, so the program's own start of it fails.
    ASSERT_EQ(ovkproduct::util_env::init("zandrel", ovkproduct::util_timer::m_timer), 0);
    ASSERT_EQ(ovkproduct::util_netsrv::service_start("nsid.mng.http", {}), 0);
    CzandrelApp app;
    app_test::message_box_answerer ok(QStringLiteral("OK"));
    EXPECT_EQ(app.InitInstance(), 1);
    EXPECT_EQ(ok.text(), QStringLiteral("初始化网络服务1失败，请联系我们进行处理，感谢您的支持！"));
    EXPECT_EQ(app.main_dialog(), nullptr);
    // The exit ran all the same: nothing runs, and the lock is free for the next start.
    EXPECT_FALSE(ovkcppnet::ovknetsrv::running("nsid.mng.http"));
    ovkplatform::single_instance next;
    EXPECT_EQ(next.acquire(), ovkplatform::single_instance::result::acquired);
}

// The real program on the offscreen platform: a SIGSEGV while it runs leaves the dump in the current
// directory and one line on standard error that names it.
TEST(zandrel_program, a_crash_while_running_writes_the_dump_and_names_it) {
    zandrel_test::temp_dir dir{"zandrel-crash"};
    zandrel_test::process_runner::options opts;
    opts.argv = {ZANDREL_PROGRAM};
    opts.env_set = {{"QT_QPA_PLATFORM", "offscreen"},
                    {"XDG_STATE_HOME", dir.path()},
                    {"XDG_RUNTIME_DIR", dir.path()},
                    {"XDG_CONFIG_HOME", dir.path()}};
    opts.cwd = dir.path();
    opts.stderr_path = dir.file("stderr.txt");
    zandrel_test::process_runner program(opts);
    ASSERT_TRUE(program.start());
    // The lock is taken after the handler is installed, and the window follows.
    ASSERT_TRUE(app_test::wait_until([&] { return std::filesystem::exists(dir.file("zandrel.lock")); }));
    program.signal(SIGSEGV);
    ASSERT_TRUE(program.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(program.term_signal(), SIGSEGV);
    std::vector<std::string> dumps;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("zandrel_") && name.ends_with(".dmp")) dumps.push_back(entry.path().string());
    }
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(std::filesystem::path(dumps[0]).filename().string().size(),
              std::string("zandrel_20261213180000.dmp").size());
    EXPECT_GT(std::filesystem::file_size(dumps[0]), 0u);
    EXPECT_EQ(program.read_stderr(), "zandrel: crashed (SIGSEGV), crash dump written to " + dumps[0] + "\n");
}

// The real program, started where no display can be reached: one line on standard error, status 1.
TEST(zandrel_program, without_a_graphical_session_says_so_in_one_line_and_exits_1) {
    zandrel_test::temp_dir dir{"zandrel-nodisplay"};
    struct session_case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
    };
    const session_case cases[] = {
        {"no display named", {}},
        {"a display nobody serves", {{"DISPLAY", ":241"}}},
    };
    for (const session_case& c : cases) {
        zandrel_test::process_runner::options opts;
        opts.argv = {ZANDREL_PROGRAM};
        opts.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
        opts.env_set = c.env;
        opts.env_set.emplace_back("XDG_STATE_HOME", dir.path());
        opts.env_set.emplace_back("XDG_RUNTIME_DIR", dir.path());
        opts.cwd = dir.path();
        opts.stderr_path = dir.file("stderr.txt");
        zandrel_test::process_runner program(opts);
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(program.wait_for(std::chrono::seconds(30))) << c.what;
        EXPECT_EQ(program.status_text(), "exit 1") << c.what;
        const std::string err = program.read_stderr();
        EXPECT_EQ(
            err,
            "zandrel: no graphical session (DISPLAY or WAYLAND_DISPLAY unset or unreachable); the program "
            "needs one\n")
            << c.what;
    }
}

}  // namespace
