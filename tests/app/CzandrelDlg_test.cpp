// The main window on its own: its texts, closing without a notification area, the keys it ignores, the
// icon's menu (also while a dialog of the program is open) and the version link before any check.
#include "CzandrelDlg.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>

#include "CDlgProxy.h"
#include "common/util/util_settings.h"
#include "gui_test_support.h"
#include "link_label.h"
#include "ovkuiNumericEdit.h"

namespace {

QStringList button_texts(const QWidget& w) {
    QStringList texts;
    for (const QPushButton* b : w.findChildren<QPushButton*>()) texts << b->text();
    return texts;
}

TEST(CzandrelDlg, shows_its_title_tab_buttons_links_and_menu) {
    CzandrelDlg dlg(ovkproduct::util_settings::get());
    dlg.show();
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("zandrel 多级协议代理软件"));
    const auto* tab = dlg.findChild<QTabWidget*>();
    ASSERT_NE(tab, nullptr);
    ASSERT_EQ(tab->count(), 1);
    EXPECT_EQ(tab->tabText(0), QStringLiteral("代理设置"));
    EXPECT_TRUE(button_texts(dlg).contains(QStringLiteral("关于本软件...")));
    EXPECT_TRUE(button_texts(dlg).contains(QStringLiteral("反馈问题/建议...")));
    // No HTTP client service runs here, so the check fails at once.
    EXPECT_EQ(dlg.version_link()->accessibleName(), QStringLiteral("检测新版本失败，请确认网络是否正常！"));
    EXPECT_TRUE(dlg.version_link()->target().isEmpty());
    EXPECT_NE(dlg.findChild<CDlgProxy*>(), nullptr);

    ASSERT_NE(dlg.tray_icon(), nullptr);
    EXPECT_EQ(dlg.tray_icon()->toolTip(), QStringLiteral("zandrel 多级协议代理软件"));
    EXPECT_FALSE(dlg.tray_icon()->icon().isNull());
    const QMenu* menu = dlg.tray_icon()->contextMenu();
    ASSERT_NE(menu, nullptr);
    QStringList items;
    for (const QAction* a : menu->actions()) items << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(items,
              (QStringList{QStringLiteral("显示主界面"), QStringLiteral("-"), QStringLiteral("退出")}));
}

TEST(CzandrelDlg, closing_without_a_notification_area_minimises_and_the_menu_brings_it_back) {
    // The offscreen platform has no notification area, as a desktop without a tray host.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    CzandrelDlg dlg(ovkproduct::util_settings::get());
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    EXPECT_FALSE(dlg.close());
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(dlg.isMinimized());
    // The window's own menu still offers the way out.
    EXPECT_EQ(dlg.contextMenuPolicy(), Qt::ActionsContextMenu);
    EXPECT_TRUE(dlg.actions().contains(dlg.exit_action()));

    dlg.show_action()->trigger();
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_FALSE(dlg.isMinimized());
}

// The chain Tab walks, read from the first field: the page's controls in reading order, the bottom rows,
// then the tab bar on top, and round again.
TEST(CzandrelDlg, tab_follows_the_window_as_it_reads) {
    CzandrelDlg dlg(ovkproduct::util_settings::get());
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    QWidget* first = dlg.findChild<QWidget*>("radio_single");
    ASSERT_NE(first, nullptr);
    QStringList chain;
    QWidget* w = first;
    do {
        // What Tab stops at: a shown widget that takes Tab focus itself, not through a proxy.
        if ((w->focusPolicy() & Qt::TabFocus) && w->focusProxy() == nullptr && w->isVisibleTo(&dlg)) {
            const auto* button = qobject_cast<QPushButton*>(w);
            chain << (qobject_cast<QTabBar*>(w) != nullptr             ? QStringLiteral("tab bar")
                      : w->objectName().isEmpty() && button != nullptr ? button->text()
                                                                       : w->objectName());
        }
        w = w->nextInFocusChain();
    } while (w != first && chain.size() < 100);
    EXPECT_EQ(chain,
              (QStringList{"radio_single", "radio_multi", "local_protocol", "local_address", "local_port",
                           "remote_protocol", "remote_address", "remote_port", "button_save", "button_start",
                           "button_stop", "web_link", QStringLiteral("关于本软件..."), "version_link",
                           QStringLiteral("反馈问题/建议..."), "tab bar"}));
}

TEST(CzandrelDlg, enter_and_escape_do_nothing) {
    CzandrelDlg dlg(ovkproduct::util_settings::get());
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        QTest::keyClick(&dlg, key);
        EXPECT_TRUE(dlg.isVisible()) << key;
        EXPECT_FALSE(dlg.isMinimized()) << key;
        EXPECT_EQ(dlg.result(), 0) << key;
    }
}

TEST(CzandrelDlg, exit_answered_no_changes_nothing) {
    CzandrelDlg dlg(ovkproduct::util_settings::get());
    dlg.show();
    app_test::message_box_answerer no(QStringLiteral("否"));
    dlg.exit_action()->trigger();
    ASSERT_TRUE(app_test::wait_until([&] { return no.answered(); }));
    EXPECT_EQ(no.text(), QStringLiteral("退出后将无法提供多级协议代理服务，您确认要退出软件吗？"));
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(dlg.tray_icon()->isVisible());
}

// The menu answers while the question of "退出" is open too; choosing "退出" again brings that question
// forward instead of asking a second time.
TEST(CzandrelDlg, exit_chosen_again_while_its_question_is_open_asks_once) {
    CzandrelDlg dlg(ovkproduct::util_settings::get());
    dlg.show();
    const auto questions = [] {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            n += qobject_cast<QMessageBox*>(w) && w->isVisible();
        return n;
    };
    int first = 0;
    int second = 0;
    bool done = false;
    QObject scope;
    QTimer::singleShot(0, &scope, [&] { dlg.exit_action()->trigger(); });
    QTimer::singleShot(200, &scope, [&] {
        first = questions();
        dlg.exit_action()->trigger();
    });
    QTimer::singleShot(400, &scope, [&] {
        second = questions();
        // Answered "否" (the escape button), however many there are.
        while (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->reject();
        done = true;
    });
    ASSERT_TRUE(app_test::wait_until([&] { return done; }));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(dlg.isVisible());
}

// Stands in for the notification-area icon's own window as Qt makes it where a tray host docks the icon: a
// top-level window of the program, with no parent, that pops the icon's menu up on a right press.
class icon_window : public QWidget {
  public:
    explicit icon_window(QMenu* menu) : m_menu(menu) { resize(24, 24); }

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::RightButton) m_menu->popup(event->globalPosition().toPoint());
    }

  private:
    QMenu* m_menu;
};

QPushButton* button_named(QWidget* w, const QString& text) {
    for (QPushButton* b : w->findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

// A right press on the icon's window, then a click on "退出" in the menu it opens, both as the window system
// delivers them: Qt drops input to a window that a modal one blocks. Whether the menu opened.
bool exit_through_the_icon(icon_window& icon, CzandrelDlg& main_window) {
    QMenu* menu = main_window.tray_icon()->contextMenu();
    QTest::mouseClick(icon.windowHandle(), Qt::RightButton, {}, QPoint(12, 12));
    if (!app_test::wait_until([menu] { return menu->isVisible(); }, std::chrono::seconds(2))) return false;
    QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, {},
                      menu->actionGeometry(main_window.exit_action()).center());
    return true;
}

// With each of the program's dialogs open (and the box it may show on top), the icon's menu opens and "退出"
// from it, answered "是", ends the program's loop.
TEST(CzandrelDlg, the_icon_menu_answers_while_a_dialog_is_open) {
    using step = std::function<void(CzandrelDlg&)>;
    const auto click = [](const QString& text) {
        return [text](CzandrelDlg& w) {
            QWidget* on =
                QApplication::activeModalWidget() != nullptr ? QApplication::activeModalWidget() : &w;
            if (QPushButton* b = button_named(on, text)) b->click();
        };
    };
    const struct {
        const char* what;
        std::vector<step> steps;  // each from the loop the one before it opened
    } cases[] = {
        {"about box", {click(QStringLiteral("关于本软件..."))}},
        {"feedback dialog", {click(QStringLiteral("反馈问题/建议..."))}},
        {"feedback dialog's message box",
         {click(QStringLiteral("反馈问题/建议...")), click(QStringLiteral("提交反馈"))}},
        {"settings page's message box", {[](CzandrelDlg& w) {
             w.findChild<ovkuiNumericEdit*>(QStringLiteral("local_port"))->setText(QString());
             w.findChild<QPushButton*>(QStringLiteral("button_start"))->click();
         }}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CzandrelDlg main_window(ovkproduct::util_settings::get());
        main_window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main_window));
        icon_window icon(main_window.tray_icon()->contextMenu());
        icon.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&icon));

        app_test::message_box_answerer yes(QStringLiteral("是"));
        bool menu_opened = false;
        QString open_when_asked;
        // The timers of this case go with it.
        QObject scope;
        int at = 0;
        for (const step& s : c.steps) {
            QTimer::singleShot(at, &scope, [&main_window, s] { s(main_window); });
            at += 200;
        }
        QTimer::singleShot(at + 200, &scope, [&] {
            if (QApplication::activeModalWidget() != nullptr) {
                open_when_asked = QApplication::activeModalWidget()->windowTitle();
            }
            menu_opened = exit_through_the_icon(icon, main_window);
        });
        // Ends the loops when the exit did not.
        QTimer::singleShot(20000, &scope, [] { QCoreApplication::exit(1); });
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_FALSE(open_when_asked.isEmpty()) << "no dialog was open";
        EXPECT_TRUE(menu_opened);
        EXPECT_TRUE(yes.answered());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

}  // namespace
