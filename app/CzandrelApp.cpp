// The application object: starts the environment and the product's services, runs the main window until
// "退出", and releases everything in the shutdown order at exit.
#include "CzandrelApp.h"

#include <openssl/crypto.h>

#include <QApplication>
#include <QMessageBox>
#include <string>

#include "CzandrelDlg.h"
#include "app_icon.h"
#include "common/util/util_env.h"
#include "common/util/util_netsrv.h"
#include "common/util/util_settings.h"
#include "common/util/util_timer.h"
#include "exit_signals.h"
#include "gui_thread.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "ovkfile/ovkfile.h"
#include "ovknetsrv/ovknetsrv.h"
#include "platform/rule_assert.h"
#include "platform/single_instance.h"

CzandrelApp::CzandrelApp() = default;

// m_exited starts true, so an object whose InitInstance never ran releases nothing here; after a
// finished run the flag makes this a no-op.
CzandrelApp::~CzandrelApp() {
    ExitInstance();
}

int CzandrelApp::InitInstance() {
    OVK_ASSERT_RULE(gui_thread::current(), gui_thread::rule);
    // Cleared before anything is acquired, so each early return below that calls ExitInstance
    // really releases what was taken up to that point.
    m_exited = false;
    // Before the first window, the second start's message included.
    QApplication::setWindowIcon(app_icon::make());
    m_instance = std::make_unique<ovkplatform::single_instance>();
    const ovkplatform::single_instance::result lock = m_instance->acquire();
    // Only "running" stops the start here; "failed" goes on and is logged once logging exists.
    if (lock == ovkplatform::single_instance::result::running) {
        QMessageBox::warning(nullptr, QStringLiteral("zandrel"),
                             QStringLiteral("软件已经在运行，请勿重复运行多个软件实例！"));
        ExitInstance();
        return 1;
    }
    // _init returns -1 after a failure whose message box was already shown, so this path only
    // logs, saves and unwinds.
    if (_init() != 0) {
        OVK_LOG("this->_init failed");
        ovkcppbase::ovkdbglog::current()->save();
        ExitInstance();
        return 1;
    }
    if (lock == ovkplatform::single_instance::result::failed) {
        // Logging is on from _init; a lock file that cannot be used must not keep the user out.
        OVK_LOG("single_instance::acquire failed on '%s'", ovkplatform::single_instance::lock_path().c_str());
    }
    // Closing the window only hides it, so the loop must not end when no window is visible; it
    // ends only through QApplication::quit in leave.
    QApplication::setQuitOnLastWindowClosed(false);
    m_dlg = std::make_unique<CzandrelDlg>(ovkproduct::util_settings::get());
    m_signals = std::make_unique<exit_signals>();
    // m_signals is also the context object, so the lambda is disconnected when ExitInstance resets
    // it.
    QObject::connect(m_signals.get(), &exit_signals::received, m_signals.get(),
                     [this](int signo) { _on_exit_signal(signo); });
    m_dlg->show();
    // The loop's own return value is dropped: both ways out (the answer "是" and an exit signal) go
    // through leave, and both count as a normal exit, 0.
    QApplication::exec();
    ExitInstance();
    return 0;
}

void CzandrelApp::_on_exit_signal(int signo) {
    OVK_LOG("%s received: leaving as through \"退出\"", exit_signals::name(signo));
    // A signal read after ExitInstance has reset the window finds m_dlg null and is ignored.
    if (m_dlg != nullptr) m_dlg->leave();
}

// The order matters: the environment first, then the version (read later by the window's version
// check), then the HTTP service under "nsid.mng.http", then the timers. Services already started
// are not stopped here; the caller's ExitInstance stops them.
int CzandrelApp::_init() {
    ovkcppbase::ovkenv::set_string("app.version.type", "general.version");
    if (ovkproduct::util_env::init("zandrel", ovkproduct::util_timer::m_timer) != 0) {
        OVK_LOG("util_env::init failed");
        return _fail("软件环境初始化失败，请联系我们进行处理，感谢您的支持！");
    }
    std::string version;
    if (ovkcppbase::ovkfile::version(ovkcppbase::ovkfile::module_file_name(), version) != 0) {
        OVK_LOG("ovkfile::version failed");
        return _fail("获取软件版本信息失败，请联系我们进行处理，感谢您的支持！");
    }
    ovkcppbase::ovkenv::set_string("app.current.version", version);
    ovkcppbase::ovkenv::set_string("nsid.mng.http", "nsid.mng.http");
    if (ovkproduct::util_netsrv::service_start(ovkcppbase::ovkenv::get_string("nsid.mng.http"), {}) != 0) {
        OVK_LOG("util_netsrv::service_start failed");
        return _fail("初始化网络服务1失败，请联系我们进行处理，感谢您的支持！");
    }
    if (ovkproduct::util_timer::service_start() != 0) {
        OVK_LOG("util_timer::service_start failed");
        return _fail("初始化网络服务2失败，请联系我们进行处理，感谢您的支持！");
    }
    return 0;
}

int CzandrelApp::_fail(const char* message) {
    ovkcppbase::ovkdbglog::current()->save();
    QMessageBox::warning(nullptr, QStringLiteral("zandrel"), QString::fromUtf8(message));
    return -1;
}

void CzandrelApp::ExitInstance() {
    if (m_exited) return;
    OVK_ASSERT_RULE(gui_thread::current(), gui_thread::rule);
    m_exited = true;
    // The window goes first (its notification-area icon with it), then the services in their order.
    m_dlg.reset();
    ovkproduct::util_timer::m_timer.stop_timers();
    ovkcppnet::ovknetsrv::destroy_all();
    OPENSSL_thread_stop();
    // The log is saved while it is still current, then released.
    ovkcppbase::ovkdbglog::current()->save();
    ovkcppbase::ovkdbglog::release_current();
    m_signals.reset();
    m_instance.reset();
}
