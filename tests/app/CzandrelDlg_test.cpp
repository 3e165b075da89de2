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

QPushButton* button_named(QWidget* w, const QString& text) {
    for (QPushButton* b : w->findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

using step = std::function<void()>;

// A click on the main window's button text as the window system delivers it (Qt drops input to a window
// that a modal one blocks); a dialog it opens runs the steps after it in its loop.
step click_on_window(CzandrelDlg& main_window, const QString& text) {
    return [&main_window, text] {
        const QPushButton* button = button_named(&main_window, text);
        QTest::mouseClick(main_window.windowHandle(), Qt::LeftButton, {},
                          button->mapTo(&main_window, button->rect().center()));
    };
}

// The question of "退出" asked while the window was hidden, the window shown again, then a click on the
// window's button text.
std::function<std::vector<step>(CzandrelDlg&)> asked_while_hidden_then_click(const char* text) {
    return [text](CzandrelDlg& w) {
        std::vector<step> steps = app_test::ask_exit_while_hidden(w);
        steps.push_back(click_on_window(w, QString::fromUtf8(text)));
        return steps;
    };
}

// The question of "退出" as it was asked: the steps, and the class of the modal window on top after them.
struct question_case {
    const char* what;
    std::function<std::vector<step>(CzandrelDlg&)> before;
    const char* on_top;
};

const question_case question_cases[] = {
    {"over the shown window",
     [](CzandrelDlg& w) { return std::vector<step>{[&w] { w.exit_action()->trigger(); }}; }, "QMessageBox"},
    {"asked while the window was hidden, the window shown again", app_test::ask_exit_while_hidden,
     "QMessageBox"},
    {"then the about box opened from the window", asked_while_hidden_then_click("关于本软件..."),
     "CDlgAbout"},
    {"then the feedback dialog opened from the window", asked_while_hidden_then_click("反馈问题/建议..."),
     "CDlgSuggestion"},
};

// The class of the modal window on top, empty when none is open.
QString modal_on_top() {
    const QWidget* modal = QApplication::activeModalWidget();
    return modal != nullptr ? QString::fromLatin1(modal->metaObject()->className()) : QString();
}

// Answers "否" on every question of "退出" shown; how many there were.
int answer_no() {
    const QList<QMessageBox*> questions = app_test::shown_exit_questions();
    for (QMessageBox* question : questions) app_test::button_of(*question, QStringLiteral("否"))->click();
    return static_cast<int>(questions.size());
}

// The menu answers while the question of "退出" is open too; choosing "退出" again shows that same question
// instead of asking a second time. Once answered "否" (the program runs on), "退出" asks again.
TEST(CzandrelDlg, exit_chosen_again_shows_the_open_question_and_after_no_asks_anew) {
    for (const question_case& c : question_cases) {
        SCOPED_TRACE(c.what);
        CzandrelDlg main_window(ovkproduct::util_settings::get());
        main_window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main_window));
        QList<QMessageBox*> first;
        QList<QMessageBox*> again;
        int asked_anew = 0;
        QString on_top;
        std::vector<step> steps = c.before(main_window);
        steps.push_back([&] {
            on_top = modal_on_top();
            first = app_test::shown_exit_questions();
            main_window.exit_action()->trigger();
        });
        steps.push_back([&] {
            again = app_test::shown_exit_questions();
            answer_no();
            main_window.exit_action()->trigger();
        });
        steps.push_back([&] {
            asked_anew = answer_no();
            QCoreApplication::exit(0);
        });
        const app_test::loop_end end = app_test::run_steps(steps);
        EXPECT_FALSE(end.fell_back);
        EXPECT_EQ(on_top, QString::fromLatin1(c.on_top));
        EXPECT_EQ(first.size(), 1);
        EXPECT_EQ(again, first);
        EXPECT_EQ(asked_anew, 1);
        EXPECT_TRUE(app_test::shown_exit_questions().isEmpty());
        EXPECT_TRUE(main_window.isVisible());
        EXPECT_TRUE(main_window.tray_icon()->isVisible());
    }
}

// "是" on the question of "退出" ends the program's loop at once with status 0 (the program's exit follows
// it), whatever dialog was opened from the window after the question: that dialog closes with it.
TEST(CzandrelDlg, exit_answered_yes_ends_the_loop_whatever_dialog_is_open) {
    for (const question_case& c : question_cases) {
        SCOPED_TRACE(c.what);
        CzandrelDlg main_window(ovkproduct::util_settings::get());
        main_window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main_window));
        bool answered = false;
        QString on_top;
        std::vector<step> steps = c.before(main_window);
        steps.push_back([&] {
            on_top = modal_on_top();
            const QList<QMessageBox*> questions = app_test::shown_exit_questions();
            if (questions.size() == 1) {
                answered = true;
                app_test::button_of(*questions.front(), QStringLiteral("是"))->click();
            }
        });
        const app_test::loop_end end = app_test::run_steps(steps);
        EXPECT_FALSE(end.fell_back);
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(on_top, QString::fromLatin1(c.on_top));
        EXPECT_TRUE(answered);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_FALSE(main_window.isVisible());
        EXPECT_FALSE(main_window.tray_icon()->isVisible());
    }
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
