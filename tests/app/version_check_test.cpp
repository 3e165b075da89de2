// The whole version check of the main window: a request through the HTTP client service's fetch module to
// an update server on loopback (nginx), and what the version link then says and opens. Also an answer that
// arrives after the window is gone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <filesystem>
#include <memory>

#include "CzandrelDlg.h"
#include "common/util/util_netsrv.h"
#include "common/util/util_settings.h"
#include "gui_test_support.h"
#include "link_label.h"
#include "ovkenv/ovkenv.h"
#include "ovknetsrv/ovknetsrv.h"
#include "platform/linux_process.h"
#include "product/zandrel_process.h"
#include "support/loopback.h"
#include "support/nginx_server.h"

namespace {

using app_test::k_version_failed;
using app_test::k_version_latest;

const QString k_checking = QStringLiteral("检测是否存在新版本，请稍候...");

// The program's HTTP client service, started as the program starts it.
class version_check : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(product_test::init_zandrel_once().result, 0);
        ovkcppbase::ovkenv::set_string("app.current.version", ovkplatform::linux_process::compiled_version());
        ovkcppbase::ovkenv::set_string("nsid.mng.http", "nsid.mng.http");
        ASSERT_EQ(ovkproduct::util_netsrv::service_start("nsid.mng.http", {}), 0);
    }
    void TearDown() override { ovkcppnet::ovknetsrv::destroy("nsid.mng.http"); }

    // The settings as the program reads them, with the update server at authority.
    static ovkproduct::util_settings settings_for(const std::string& authority) {
        ::setenv("ZANDREL_UPDATE_SERVER", authority.c_str(), 1);
        return ovkproduct::util_settings::read(std::string(ZANDREL_BINARY_DIR) + "/no-such-settings.xml");
    }
};

// "1.0.0.1" becomes "1.0.0.2" (newer) or "1.0.0.0" (older).
std::string with_last_part(int delta) {
    std::string v = ovkplatform::linux_process::compiled_version();
    const std::size_t dot = v.rfind('.');
    return v.substr(0, dot + 1) + std::to_string(std::stoi(v.substr(dot + 1)) + delta);
}

TEST_F(version_check, the_link_follows_the_update_servers_answer) {
    zandrel_test::nginx_server nginx;
    ASSERT_TRUE(nginx.start());
    const std::uint16_t nobody = zandrel_test::loopback::free_port();
    const std::string newer = with_last_part(1);
    struct check_case {
        const char* what;
        // The body of /download/zandrel/version.txt; null: no such file (404).
        const char* body;
        bool server;
        QString text;
        QString target;
    };
    const std::string equal_body =
        ovkplatform::linux_process::compiled_version() + ",http://dl.example/z.tgz\n";
    const std::string newer_body = newer + ",http://dl.example/z.tgz\n";
    const std::string older_body = with_last_part(-1) + ",http://dl.example/z.tgz\n";
    const std::string file_body = newer + ",file:///etc/passwd\n";
    const check_case cases[] = {
        {"equal", equal_body.c_str(), true, k_version_latest, QString()},
        {"newer", newer_body.c_str(), true,
         QStringLiteral("发现新版本 v%1，请先下载更新！").arg(QString::fromStdString(newer)),
         QStringLiteral("http://dl.example/z.tgz")},
        {"older", older_body.c_str(), true, k_version_latest, QString()},
        {"malformed", "<html>maintenance</html>\n", true, k_version_failed, QString()},
        {"not an http link", file_body.c_str(), true, k_version_failed, QString()},
        {"404", nullptr, true, k_version_failed, QString()},
        {"no server", nullptr, false, k_version_failed, QString()},
    };
    const std::string version_file = nginx.root() + "/download/zandrel/version.txt";
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(version_file);
        if (c.body != nullptr) {
            ASSERT_FALSE(nginx.write_file("download/zandrel/version.txt", c.body).empty());
        }
        const auto settings =
            settings_for(c.server ? nginx.authority() : "127.0.0.1:" + std::to_string(nobody));
        CzandrelDlg dlg(settings);
        EXPECT_EQ(dlg.version_link()->accessibleName(), k_checking);
        ASSERT_TRUE(app_test::wait_until([&] { return dlg.version_link()->accessibleName() != k_checking; }));
        EXPECT_EQ(dlg.version_link()->accessibleName(), c.text);
        EXPECT_EQ(dlg.version_link()->target(), QUrl(c.target));
    }
}

TEST_F(version_check, an_answer_after_the_window_is_gone_is_dropped) {
    // An update server that takes the connection and never answers: the request is still open when the
    // window goes, and the exit's teardown ends it.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    const auto settings = settings_for("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    auto dlg = std::make_unique<CzandrelDlg>(settings);
    ASSERT_TRUE(app_test::wait_until([] {
        return ovkcppnet::ovknetsrv::connections("nsid.mng.http", ovkcppnet::nrNetworkRoleWithClient) == 1;
    }));
    dlg.reset();
    // The service's teardown closes the session, whose callback queues the answer for a window that is gone.
    ovkcppnet::ovknetsrv::destroy("nsid.mng.http");
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    ::close(listener);
}

}  // namespace
