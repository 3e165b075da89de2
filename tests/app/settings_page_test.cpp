// The proxy settings page in a real window: what it shows on first start and after a failed load, which
// controls are enabled in each state, Start, Stop and Save through its buttons (ports and addresses checked
// first, a busy port and a failing outgoing side answered with the message and rolled back), the saved
// settings read back by a new page, and curl through the proxy it started in each mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QTest>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "CDlgProxy.h"
#include "app/app_test_support.h"
#include "app/gui_test_support.h"
#include "common/util/util_netsrv.h"
#include "common/util/util_proxy.h"
#include "ipv4_edit.h"
#include "ovkenv/ovkenv.h"
#include "ovknetsrv/ovknetsrv.h"
#include "ovkuiNumericEdit.h"
#include "product/zandrel_process.h"
#include "support/curl_run.h"
#include "support/loopback.h"
#include "support/nginx_server.h"
#include "support/port_holder.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_file.h"
#include "support/tinyproxy_server.h"
#include "up_down_buddy.h"

namespace {

using namespace std::chrono_literals;
using ovkcppnet::ovknetsrv;
using zandrel_test::loopback;
using zandrel_test::port_holder;
using zandrel_test::test_file;

// Names under which the page's listening and outgoing services are known to ovknetsrv. The tests
// ask whether each is running, and FailedOutgoingStartRollsBack takes k_remote first so that the
// page's own start of it fails.
const char* const k_local = "nsid.local.proxy";
const char* const k_remote = "nsid.remote.proxy";

// Fixture for the settings page. Each test gets its own temporary folder as "app.path", so
// zandrel.xml is read from and written to dir.file("zandrel.xml"). The page is owned here and
// replaced by open_page. TearDown destroys it before stopping the proxy layer.
class SettingsPage : public ::testing::Test {
  protected:
    void SetUp() override {
        // Program start-up runs once per process through init_zandrel_once. Every test requires it
        // to have returned 0.
        ASSERT_EQ(product_test::init_zandrel_once().result, 0);
        // Debug logging is on in every test, including those that check the page's log lines
        // through log_probe.
        ovkcppbase::g_dbglog_enabled = 1;
        ASSERT_TRUE(dir.ok());
        // The trailing slash matters: the file name is appended directly.
        // FailedSaveShowsTheMessageWithItsCauseAndStaysModified sets dir.file("gone") + "/" and
        // expects the cause to name "gone/zandrel.xml.tmp".
        ovkcppbase::ovkenv::set_string("app.path", dir.path() + "/");
    }
    void TearDown() override {
        // The page goes first, while the proxy layer it may have started is still there to stop.
        // util_proxy::stop then ends any proxy a test left running, so its port is free for the
        // next test.
        page.reset();
        ovkproduct::util_proxy::stop();
    }

    // A new page (the old one goes), shown and exposed.
    void open_page() {
        // The old page is destroyed before the new one is constructed, so only one page exists at
        // a time. The new page reads the file as the previous page left it.
        page.reset();
        page = std::make_unique<CDlgProxy>();
        page->show();
        // Some behaviour depends on the page having been shown:
        // ChangesBeforeThePageIsShownDoNotEnableSave shows that save is enabled only once the page
        // is visible. So each test waits until the window is exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    }

    // Looks a child of the current page up by object name. A missing child records a non-fatal
    // failure naming it and yields null.
    template <class T>
    T* find(const char* name) const {
        T* w = page->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Helpers that build the object name from the side. For example, port_field("local") finds
    // "local_port" and address_field("remote") finds "remote_address". The temporary std::string
    // lives until find returns, so its c_str stays valid for the lookup.
    QAbstractButton* button(const char* name) const { return find<QAbstractButton>(name); }
    ovkuiNumericEdit* port_field(const char* side) const {
        return find<ovkuiNumericEdit>((std::string(side) + "_port").c_str());
    }
    ipv4_edit* address_field(const char* side) const {
        return find<ipv4_edit>((std::string(side) + "_address").c_str());
    }

    // Types text into a field as the user does: select all, then the keys.
    static void type(QLineEdit* field, const QString& text) {
        // Focus, select all and Delete clear the field the way a user would. Typing an empty text
        // then leaves it empty, which is how the cases with port "" produce an empty field.
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, text);
    }
    void set_side(const char* side, const QString& address, const QString& port) {
        // The address is set directly rather than typed, while the port goes through the keyboard
        // like a user's edit.
        address_field(side)->setText(address);
        type(port_field(side), port);
    }
    // Clicks a button and returns the texts of the message boxes that came up meanwhile.
    QStringList click(const char* name) {
        // The catcher must exist before the click, so it catches any box opened by the click.
        // qWait(0) lets queued events run before the texts are read.
        app_test::modal_catcher boxes;
        QTest::mouseClick(button(name), Qt::LeftButton);
        QTest::qWait(0);
        return boxes.texts();
    }

    // Checks that the file at path holds each of the elements, written as they stand.
    static void expect_holds(const std::string& path, std::initializer_list<std::string> elements) {
        // The file is read once and each element is searched for as a substring. Element order and
        // other content therefore do not matter.
        const std::string saved = test_file::read(path);
        for (const std::string& e : elements)
            EXPECT_NE(saved.find(e), std::string::npos) << e << " in " << saved;
    }

    // Which controls are enabled: radios, start, stop, save, then each control of the local and the
    // remote group as 1 or 0.
    std::string enabled() const {
        // Builds a string such as "11 101 11111 00000". Both radios are enabled; start is on, stop
        // off and save on; all five local controls are enabled and all five remote ones disabled.
        // A missing widget counts as 0.
        std::string out;
        auto bit = [&out](const QWidget* w) { out += w != nullptr && w->isEnabled() ? '1' : '0'; };
        bit(button("radio_single"));
        bit(button("radio_multi"));
        out += ' ';
        bit(button("button_start"));
        bit(button("button_stop"));
        bit(button("button_save"));
        // For each side: the group, protocol combo, address, port and spin arrows, in that order.
        for (const char* side : {"local", "remote"}) {
            out += ' ';
            const std::string s = side;
            bit(find<QGroupBox>((s + "_group").c_str()));
            bit(find<QComboBox>((s + "_protocol").c_str()));
            bit(address_field(side));
            bit(port_field(side));
            bit(find<up_down_buddy>((s + "_port_spin").c_str()));
        }
        return out;
    }

    // Per-test temporary folder, checked with ok() in SetUp before it is used as app.path.
    zandrel_test::temp_dir dir{"zandrel-page"};
    // Null until open_page creates the first page.
    std::unique_ptr<CDlgProxy> page;
};

TEST_F(SettingsPage, FirstStartWithoutAFileShowsTheBuiltInValues) {
    open_page();
    EXPECT_TRUE(find<QRadioButton>("radio_single")->isChecked());
    EXPECT_FALSE(find<QRadioButton>("radio_multi")->isChecked());
    EXPECT_EQ(address_field("local")->text(), "127.0.0.1");
    EXPECT_EQ(port_field("local")->text(), "39191");
    EXPECT_EQ(address_field("remote")->text(), "127.0.0.1");
    EXPECT_EQ(port_field("remote")->text(), "80");
    for (const char* combo : {"local_protocol", "remote_protocol"}) {
        EXPECT_EQ(find<QComboBox>(combo)->count(), 1);
        EXPECT_EQ(find<QComboBox>(combo)->currentText(), "HTTP/HTTPS");
    }
    // Nothing has been modified yet, so save is off. In single-level mode the whole remote group
    // is disabled.
    EXPECT_EQ(enabled(), "11 100 11111 00000");
    EXPECT_FALSE(page->running());
    EXPECT_EQ(find<QGroupBox>("local_group")->title(), "本机代理服务");
    EXPECT_EQ(find<QGroupBox>("remote_group")->title(), "远程代理服务");
}

TEST_F(SettingsPage, EveryFieldHasItsLabelAsBuddy) {
    // Each of the three field labels (protocol, address, port) appears once per side, which is
    // where the expected count of 6 comes from.
    open_page();
    int labelled = 0;
    for (const QLabel* label : page->findChildren<QLabel*>()) {
        if (label->buddy() == nullptr) continue;
        ++labelled;
        EXPECT_TRUE(label->text() == "协议类型：" || label->text() == "服务地址：" ||
                    label->text() == "服务端口：")
            << label->text().toStdString();
        // Assistive technology finds the field labelled by it (a combo box's name is its selection).
        QAccessibleInterface* field = QAccessible::queryAccessibleInterface(label->buddy());
        ASSERT_NE(field, nullptr);
        bool labelled_by = false;
        // The label counts as found if any Label relation of the field points back at this QLabel
        // object.
        for (const auto& [other, relation] : field->relations(QAccessible::Label)) {
            labelled_by = labelled_by || other->object() == label;
        }
        EXPECT_TRUE(labelled_by) << label->text().toStdString();
        // Only line edits are checked for their accessible name; the combo boxes are skipped.
        if (qobject_cast<QLineEdit*>(label->buddy()) != nullptr) {
            EXPECT_EQ(field->text(QAccessible::Name), label->text());
        }
    }
    EXPECT_EQ(labelled, 6);
    // The spin arrows' accessible name joins the group title and the port label. For example,
    // "本机代理服务" followed by "服务端口：" gives "本机代理服务服务端口：". Its value is the port text, 39191.
    QAccessibleInterface* spin =
        QAccessible::queryAccessibleInterface(find<up_down_buddy>("local_port_spin"));
    ASSERT_NE(spin, nullptr);
    EXPECT_EQ(spin->role(), QAccessible::SpinBox);
    EXPECT_EQ(spin->text(QAccessible::Name), "本机代理服务服务端口：");
    EXPECT_EQ(spin->text(QAccessible::Value), "39191");
}

// The arrows beside each port field are buttons named for what they do, in the program's language, and do
// it; no button of the page is left without a name.
TEST_F(SettingsPage, PortArrowsAreNamedForWhatTheyDo) {
    open_page();
    // Multi-level opens the remote group, so the remote arrows can act as well as the local ones.
    QTest::mouseClick(button("radio_multi"), Qt::LeftButton);
    // Order matters: each side is raised and then lowered, so a port returns to its start. The
    // local port goes 39191 → 39192 → 39191 and the remote port 80 → 81 → 80.
    const struct {
        const char* side;
        QString name;
        const char* port_after;
    } cases[] = {
        {"local", QStringLiteral("本机代理服务端口加 1"), "39192"},
        {"local", QStringLiteral("本机代理服务端口减 1"), "39191"},
        {"remote", QStringLiteral("远程代理服务端口加 1"), "81"},
        {"remote", QStringLiteral("远程代理服务端口减 1"), "80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QAccessibleInterface* spin = QAccessible::queryAccessibleInterface(
            find<up_down_buddy>((std::string(c.side) + "_port_spin").c_str()));
        ASSERT_NE(spin, nullptr);
        QAccessibleInterface* arrow = nullptr;
        // The arrow is chosen by its accessible name among the spin's children. If several match,
        // the last one wins.
        for (int i = 0; i < spin->childCount(); ++i) {
            if (spin->child(i)->text(QAccessible::Name) == c.name) arrow = spin->child(i);
        }
        ASSERT_NE(arrow, nullptr);
        EXPECT_EQ(arrow->role(), QAccessible::Button);
        ASSERT_NE(arrow->actionInterface(), nullptr);
        // Pressing the arrow through its accessible action must change the field exactly as a
        // click would.
        arrow->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_EQ(port_field(c.side)->text(), c.port_after);
    }
    QStringList nameless;
    // The recursive lambda needs std::function so it can call itself. It walks the whole
    // accessible tree from the page and collects the class name of every button without a name.
    const std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        if (node->role() == QAccessible::Button && node->text(QAccessible::Name).isEmpty()) {
            nameless << QString::fromLatin1(node->object()->metaObject()->className());
        }
        for (int i = 0; i < node->childCount(); ++i) walk(node->child(i));
    };
    walk(QAccessible::queryAccessibleInterface(page.get()));
    EXPECT_EQ(nameless, QStringList());
}

TEST_F(SettingsPage, EnableMatrixFollowsModeChangesAndRunningState) {
    // A free loopback port lets Start bind. 0 means none was found.
    const std::uint16_t port = loopback::free_port();
    ASSERT_NE(port, 0);
    open_page();
    // Typing a new port marks the page modified, so save turns on ("101").
    type(port_field("local"), QString::number(port));
    EXPECT_EQ(enabled(), "11 101 11111 00000") << "a change enables save";

    QTest::mouseClick(button("radio_multi"), Qt::LeftButton);
    EXPECT_EQ(enabled(), "11 101 11111 11111") << "multi-level opens the remote group";
    type(port_field("remote"), "8080");
    // Back in single-level mode the remote group closes again, but the edits keep save enabled.
    QTest::mouseClick(button("radio_single"), Qt::LeftButton);
    EXPECT_EQ(enabled(), "11 101 11111 00000");

    EXPECT_TRUE(click("button_start").isEmpty());
    EXPECT_TRUE(page->running());
    // While running, only stop is enabled. The radios, start, save and both groups are all off.
    EXPECT_EQ(enabled(), "00 010 00000 00000") << "running: only stop";
    // Hiding and showing again must not recompute the state from anything other than the running
    // proxy.
    page->hide();
    page->show();
    EXPECT_EQ(enabled(), "00 010 00000 00000") << "hiding and showing the page keeps the running state";

    // Stopping restores the stopped matrix, and the unsaved change still counts.
    EXPECT_TRUE(click("button_stop").isEmpty());
    EXPECT_FALSE(page->running());
    EXPECT_EQ(enabled(), "11 101 11111 00000") << "stopped again; the unsaved change still enables save";

    // The same cycle in multi-level mode ends with the remote group open again.
    QTest::mouseClick(button("radio_multi"), Qt::LeftButton);
    EXPECT_TRUE(click("button_start").isEmpty());
    EXPECT_EQ(enabled(), "00 010 00000 00000");
    EXPECT_TRUE(click("button_stop").isEmpty());
    EXPECT_EQ(enabled(), "11 101 11111 11111");
}

// The page follows the radios' state, whatever checked them: the mouse, the keyboard, code, or an
// assistive technology's toggle action.
TEST_F(SettingsPage, ModeFollowsTheRadiosHoweverTheyAreChecked) {
    using drive = std::function<void(QRadioButton*)>;
    // Each driver checks the given radio in its own way. The loop below runs the same save and
    // mode checks for each driver.
    const struct {
        const char* how;
        drive check;
    } drivers[] = {
        {"mouse", [](QRadioButton* r) { QTest::mouseClick(r, Qt::LeftButton); }},
        {"arrow key",
         [](QRadioButton* r) {
             // From the checked radio of the row towards r: multi-level is right of single-level.
             for (QRadioButton* checked : r->parentWidget()->findChildren<QRadioButton*>()) {
                 // Only the radio that is checked now gets focus and an arrow key. Right moves to
                 // radio_multi and Left to radio_single. This reaches r only when both radios
                 // share a parent widget.
                 if (!checked->isChecked()) continue;
                 checked->setFocus();
                 QTest::keyClick(checked, r->objectName() == "radio_multi" ? Qt::Key_Right : Qt::Key_Left);
             }
         }},
        {"toggle()", [](QRadioButton* r) { r->toggle(); }},
        {"setChecked()", [](QRadioButton* r) { r->setChecked(true); }},
        {"accessible toggle",
         [](QRadioButton* r) {
             // An ASSERT here only returns from the lambda. The ASSERT on isChecked after the
             // driver then stops that round.
             QAccessibleInterface* a = QAccessible::queryAccessibleInterface(r);
             ASSERT_NE(a, nullptr);
             ASSERT_NE(a->actionInterface(), nullptr);
             ASSERT_TRUE(
                 a->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
             a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
         }},
    };
    for (const auto& d : drivers) {
        SCOPED_TRACE(d.how);
        // The file is removed so every driver starts in built-in single-level mode. Otherwise the
        // previous round's saved <mode>2</mode> would already check radio_multi and the driver
        // would change nothing.
        std::filesystem::remove(dir.file("zandrel.xml"));
        open_page();
        d.check(find<QRadioButton>("radio_multi"));
        ASSERT_TRUE(find<QRadioButton>("radio_multi")->isChecked());
        EXPECT_EQ(enabled(), "11 101 11111 11111") << "multi-level opens the remote group and enables save";
        EXPECT_TRUE(click("button_save").isEmpty());
        // Saving from multi-level mode writes mode 2.
        EXPECT_NE(test_file::read(dir.file("zandrel.xml")).find("<mode>2</mode>"), std::string::npos);

        // The round ends back in single-level mode without saving.
        d.check(find<QRadioButton>("radio_single"));
        ASSERT_TRUE(find<QRadioButton>("radio_single")->isChecked());
        EXPECT_EQ(enabled(), "11 101 11111 00000") << "single-level closes the remote group";
    }
}

TEST_F(SettingsPage, ChangesBeforeThePageIsShownDoNotEnableSave) {
    // The page is never passed to open_page and is not shown until later. Edits made before it is
    // shown must not enable save, and the radio click must not open the remote group.
    CDlgProxy hidden;
    auto* radio = hidden.findChild<QRadioButton*>("radio_multi");
    auto* save = hidden.findChild<QAbstractButton*>("button_save");
    hidden.findChild<ovkuiNumericEdit*>("local_port")->setText("8080");
    radio->click();
    EXPECT_FALSE(save->isEnabled());
    EXPECT_FALSE(hidden.findChild<QGroupBox*>("remote_group")->isEnabled()) << "the mode did not change";
    hidden.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&hidden));
    // Once shown, the earlier port edit does count as a modification.
    EXPECT_TRUE(save->isEnabled()) << "the change before counts as a modification once shown";
}

TEST_F(SettingsPage, SaveAndANewPageShowTheSameSettings) {
    open_page();
    QTest::mouseClick(button("radio_multi"), Qt::LeftButton);
    set_side("local", "127.0.0.2", "8123");
    set_side("remote", "10.1.2.3", "3128");
    // A save without a box clears the modified state, so save goes off.
    EXPECT_TRUE(click("button_save").isEmpty());
    EXPECT_FALSE(button("button_save")->isEnabled());

    const std::string saved = test_file::read(dir.file("zandrel.xml"));
    EXPECT_NE(saved.find("<local_port>8123</local_port>"), std::string::npos) << saved;

    // A new page reads the file just written and must show every saved value.
    open_page();
    EXPECT_TRUE(find<QRadioButton>("radio_multi")->isChecked());
    EXPECT_EQ(address_field("local")->text(), "127.0.0.2");
    EXPECT_EQ(port_field("local")->text(), "8123");
    EXPECT_EQ(address_field("remote")->text(), "10.1.2.3");
    EXPECT_EQ(port_field("remote")->text(), "3128");
    EXPECT_EQ(find<QComboBox>("remote_protocol")->currentIndex(), 0);
    // Freshly loaded, nothing is modified. Multi-level keeps the remote group open.
    EXPECT_EQ(enabled(), "11 100 11111 11111");
}

// Ports outside 1..65535 and incomplete addresses are refused with a message naming the field before
// anything is started or saved, on both sides; the focus goes to that field, enabled.
TEST_F(SettingsPage, StartAndSaveRefuseBadPortsAndAddresses) {
    // Expected refusal texts for the local side. The remote cases carry their own texts inline.
    const QString local_port =
        QStringLiteral("本机代理服务的服务端口必须是 1 到 65535 之间的整数，请修改后重新尝试。");
    const QString local_address =
        QStringLiteral("本机代理服务的服务地址不完整，请填写完整的 IPv4 地址后重新尝试。");
    // Ports 99999, empty and 0 fall outside 1..65535. An empty address and "127.0." count as
    // incomplete.
    const struct {
        const char* side;
        const char* address;
        const char* port;
        QString message;
        const char* focused;
    } cases[] = {
        {"local", "127.0.0.1", "99999", local_port, "local_port"},
        {"local", "127.0.0.1", "", local_port, "local_port"},
        {"local", "127.0.0.1", "0", local_port, "local_port"},
        {"local", "", "8080", local_address, "local_address"},
        {"local", "127.0.", "8080", local_address, "local_address"},
        {"remote", "127.0.0.1", "99999",
         QStringLiteral("远程代理服务的服务端口必须是 1 到 65535 之间的整数，请修改后重新尝试。"),
         "remote_port"},
        {"remote", "", "3128",
         QStringLiteral("远程代理服务的服务地址不完整，请填写完整的 IPv4 地址后重新尝试。"),
         "remote_address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.side) + " " + c.address + ":" + c.port);
        open_page();
        // Multi-level is needed for the remote fields to be validated at all. In single-level mode
        // Start ignores them, as SingleLevelStartIgnoresTheRemoteFields shows.
        QTest::mouseClick(button("radio_multi"), Qt::LeftButton);
        set_side(c.side, c.address, c.port);
        for (const char* pressed : {"button_start", "button_save"}) {
            SCOPED_TRACE(pressed);
            // Focus is put elsewhere first, so any focus found on the field afterwards comes from
            // the refusal.
            button("button_stop")->setFocus();
            // Exactly one box, carrying the message for the bad field, for Start and for Save
            // alike.
            EXPECT_EQ(click(pressed), QStringList{c.message});
            const QWidget* focused = page->focusWidget();
            ASSERT_NE(focused, nullptr);
            EXPECT_EQ(focused->objectName(), c.focused);
            EXPECT_TRUE(focused->isEnabled());
        }
        // Refusal happens before anything else: no proxy runs, no file is written, and the edits
        // still enable save.
        EXPECT_FALSE(page->running());
        EXPECT_FALSE(ovknetsrv::running(k_local));
        EXPECT_FALSE(std::filesystem::exists(dir.file("zandrel.xml")));
        EXPECT_TRUE(button("button_save")->isEnabled());
    }
}

// In single-level mode the greyed-out next proxy neither blocks a save nor is read from its fields: the
// file keeps the address and port those fields last held complete, and a new page shows them.
TEST_F(SettingsPage, SingleLevelSaveKeepsTheNextProxysLastCompleteValue) {
    // Each case spoils the remote fields only after a complete address and port were entered.
    const struct {
        const char* what;
        const char* address;
        const char* port;
    } cases[] = {
        {"address cut short", "10.0.0", "3128"},
        {"address emptied", "", "3128"},
        {"port emptied", "10.0.0.7", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir.file("zandrel.xml"));
        open_page();
        QTest::mouseClick(button("radio_multi"), Qt::LeftButton);
        set_side("remote", "10.0.0.7", "3128");
        set_side("remote", c.address, c.port);
        // Single-level mode greys out the remote group. The local port change gives Save something
        // to write.
        QTest::mouseClick(button("radio_single"), Qt::LeftButton);
        type(port_field("local"), "8124");
        EXPECT_TRUE(click("button_save").isEmpty());
        EXPECT_FALSE(button("button_save")->isEnabled());
        // The file holds the last complete remote value, not the incomplete text still in the
        // fields.
        expect_holds(dir.file("zandrel.xml"),
                     {"<mode>1</mode>", "<local_port>8124</local_port>",
                      "<remote_ipaddr>10.0.0.7</remote_ipaddr>", "<remote_port>3128</remote_port>"});
        // The new page reads the remote value back from the file.
        open_page();
        EXPECT_EQ(address_field("remote")->text(), "10.0.0.7");
        EXPECT_EQ(port_field("remote")->text(), "3128");
    }
}

// Start and Stop from the keyboard: the focus moves straight to the button that is enabled now.
TEST_F(SettingsPage, FocusGoesToTheButtonEnabledByStartOrStop) {
    open_page();
    set_side("local", "127.0.0.1", QString::number(loopback::free_port()));
    // Focus changes, and so focusChanged, happen only in the active window, so the test waits for
    // activation.
    page->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
    QList<QWidget*> focused;
    // Records every widget that receives focus during one key press.
    const QMetaObject::Connection watch =
        QObject::connect(qApp, &QApplication::focusChanged, [&](QWidget*, QWidget* now) { focused << now; });
    button("button_start")->setFocus();
    for (const auto& [pressed, next] :
         {std::pair{"button_start", "button_stop"}, {"button_stop", "button_start"}}) {
        SCOPED_TRACE(pressed);
        focused.clear();
        app_test::modal_catcher boxes;
        // Space on the focused button presses it, as a keyboard user would.
        QTest::keyClick(button(pressed), Qt::Key_Space);
        EXPECT_TRUE(boxes.texts().isEmpty());
        // Start leaves the page running and Stop leaves it stopped.
        EXPECT_EQ(page->running(), std::string(pressed) == "button_start");
        EXPECT_EQ(QApplication::focusWidget(), button(next));
        // Exactly one focus change, straight to the button that is now enabled.
        EXPECT_EQ(focused, QList<QWidget*>{button(next)}) << "the focus went nowhere else on its way";
    }
    // The lambda holds a reference to the local list, so the connection must end before the list
    // does.
    QObject::disconnect(watch);
}

TEST_F(SettingsPage, SingleLevelStartIgnoresTheRemoteFields) {
    open_page();
    set_side("local", "127.0.0.1", QString::number(loopback::free_port()));
    // The remote port is emptied, which would fail validation in multi-level mode.
    port_field("remote")->setText("");
    EXPECT_TRUE(click("button_start").isEmpty());
    EXPECT_TRUE(page->running());
}

TEST_F(SettingsPage, StartOnABusyPortShowsTheFailureAndStaysStopped) {
    // The probe is created before the failing Start so it captures the page's log lines.
    product_test::log_probe log;
    std::uint16_t busy = 0;
    open_page();
    {
        // The holder keeps the port occupied until the end of this block.
        port_holder holder;
        busy = holder.port();
        ASSERT_NE(busy, 0);
        set_side("local", "127.0.0.1", QString::number(busy));
        // A busy port gives the single start-failure box. The page then shows the stopped matrix,
        // with the edit still unsaved, and neither service is left running.
        EXPECT_EQ(click("button_start"), QStringList{CDlgProxy::start_failed_text});
        EXPECT_FALSE(page->running());
        EXPECT_EQ(enabled(), "11 101 11111 00000");
        EXPECT_FALSE(ovknetsrv::running(k_local));
        EXPECT_FALSE(ovknetsrv::running(k_remote));
    }
    // The failure is logged under the Start handler.
    EXPECT_TRUE(log.logged("CDlgProxy::OnBnClickedButtonStart", "CDlgProxy::OnBnClickedButtonStart failed"));
    // Once the port is free the same Start works.
    EXPECT_TRUE(click("button_start").isEmpty());
    EXPECT_TRUE(page->running());
    EXPECT_TRUE(loopback::accepts(busy));
}

// The outgoing side fails to start: the listener never opens, the page stays stopped, and once the cause
// is gone a new Start works.
TEST_F(SettingsPage, FailedOutgoingStartRollsBack) {
    const std::uint16_t port = loopback::free_port();
    open_page();
    set_side("local", "127.0.0.1", QString::number(port));
    // The outgoing service is started under k_remote beforehand. With that name already in use,
    // the page's own start of it fails.
    ASSERT_EQ(ovkproduct::util_netsrv::service_start(k_remote, {}), 0);
    EXPECT_EQ(click("button_start"), QStringList{CDlgProxy::start_failed_text});
    EXPECT_FALSE(page->running());
    // The listening side was never opened, or was closed again, so nothing accepts on the chosen
    // port.
    EXPECT_FALSE(ovknetsrv::running(k_local));
    EXPECT_FALSE(loopback::accepts(port));

    // Destroying the service frees its name, so the next Start succeeds.
    ovknetsrv::destroy(k_remote);
    EXPECT_TRUE(click("button_start").isEmpty());
    EXPECT_TRUE(page->running());
    EXPECT_TRUE(loopback::accepts(port));
}

TEST_F(SettingsPage, ProxiesInEachModeAndStopsAgain) {
    // An nginx origin and a tinyproxy next hop. In multi-level mode the page forwards to the
    // tinyproxy.
    zandrel_test::nginx_server origin;
    ASSERT_TRUE(origin.start());
    zandrel_test::tinyproxy_server next;
    ASSERT_TRUE(next.start());
    const std::uint16_t port = loopback::free_port();
    const std::string proxy = "127.0.0.1:" + std::to_string(port);
    open_page();
    set_side("local", "127.0.0.1", QString::number(port));
    // Multi-level is chosen first so the remote fields accept the next hop's port.
    QTest::mouseClick(button("radio_multi"), Qt::LeftButton);
    set_side("remote", "127.0.0.1", QString::number(next.port()));

    // Single-level and then multi-level, each time with a Start, a request and a Stop.
    for (const char* mode : {"radio_single", "radio_multi"}) {
        SCOPED_TRACE(mode);
        QTest::mouseClick(button(mode), Qt::LeftButton);
        ASSERT_TRUE(click("button_start").isEmpty());
        zandrel_test::curl_run curl({"-sS", "-x", proxy, origin.url("/_echo")});
        EXPECT_TRUE(curl.run());
        // The same echo answer is expected in both modes.
        EXPECT_TRUE(curl.out().starts_with("site=0\n")) << curl.out();
        EXPECT_TRUE(click("button_stop").isEmpty());
        // Stop closes the listener, so the port refuses connections.
        EXPECT_FALSE(loopback::accepts(port));
    }
    // The multi-level round's request shows up in the next hop's log.
    EXPECT_NE(next.log().find("_echo"), std::string::npos)
        << "the multi-level request went through tinyproxy";
}

// A file that cannot be read leaves the built-in values, logs the failure, and the checked radio matches
// the mode; a file with an empty element is read (that field alone takes its default).
TEST_F(SettingsPage, FailedLoadChecksTheRadioOfTheMode) {
    // Two files with one empty element load and keep their mode. A truncated file and a FIFO both
    // fail to load and fall back to single-level mode.
    const struct {
        const char* file;
        const char* checked;
        bool fails;
    } cases[] = {
        {"<zandrel><proxy_service><mode>2</mode><local_protocol/></proxy_service></zandrel>", "radio_multi",
         false},
        {"<zandrel><proxy_service><mode>1</mode><local_port/></proxy_service></zandrel>", "radio_single",
         false},
        {"<zandrel><proxy_service", "radio_single", true},
        {nullptr, "radio_single", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file != nullptr ? c.file : "FIFO");
        std::filesystem::remove(dir.file("zandrel.xml"));
        if (c.file != nullptr) {
            ASSERT_TRUE(test_file::write(dir.file("zandrel.xml"), c.file));
        } else {
            // A FIFO in place of the file. nullptr marks this case.
            ASSERT_EQ(::mkfifo(dir.file("zandrel.xml").c_str(), 0600), 0);
        }
        product_test::log_probe log;
        open_page();
        EXPECT_TRUE(find<QRadioButton>(c.checked)->isChecked());
        // Port 39191 in every case, whether from a failed load or from the empty or absent
        // local_port element.
        EXPECT_EQ(port_field("local")->text(), "39191");
        // The remote group is open only when the mode read is multi-level.
        EXPECT_EQ(find<QGroupBox>("remote_group")->isEnabled(), std::string(c.checked) == "radio_multi");
        // The load failure is logged exactly in the two failing cases.
        EXPECT_EQ(log.logged("CDlgProxy::_init", "xml_zandrel::load_conf failed"), c.fails);
        // Loading, even a failed load, never counts as a modification.
        EXPECT_FALSE(button("button_save")->isEnabled());
    }
}

// Files the page meets as a user leaves them: what it shows, and what a Save (the local port changed to 8124)
// leaves on disk. An empty element costs only its own field; a second damaged file is kept beside the first;
// a FIFO is neither read nor replaced; a link keeps naming the file it names, which gets the values.
TEST_F(SettingsPage, WhatThePageShowsAndSaveLeavesForEachKindOfFile) {
    const std::string conf = dir.file("zandrel.xml");
    const std::string linked = dir.file("real/conf.xml");
    // The user's file without its closing tags. Each case adds what it needs and then end.
    const std::string user =
        "<zandrel><proxy_service><mode>2</mode><local_port>8123</local_port>"
        "<remote_ipaddr>192.168.7.7</remote_ipaddr><remote_port>3128</remote_port>";
    const std::string end = "</proxy_service></zandrel>";
    const struct {
        const char* what;
        std::function<void()> arrange;
        const char* checked;
        QStringList shown;  // local address and port, remote address and port
        bool save_fails;
        std::function<void()> on_disk;
    } cases[] = {
        {"empty local address",
         [&] { ASSERT_TRUE(test_file::write(conf, user + "<local_ipaddr></local_ipaddr>" + end)); },
         "radio_multi",
         {"127.0.0.1", "8123", "192.168.7.7", "3128"},
         false,
         [&] {
             expect_holds(conf, {"<local_ipaddr>127.0.0.1</local_ipaddr>", "<local_port>8124</local_port>",
                                 "<remote_ipaddr>192.168.7.7</remote_ipaddr>",
                                 "<remote_port>3128</remote_port>", "<mode>2</mode>"});
         }},
        {"empty mode",
         [&] {
             // With an empty mode element the page uses single-level mode, yet still reads the
             // remote values.
             ASSERT_TRUE(test_file::write(conf,
                                          "<zandrel><proxy_service><mode/><local_port>8123</local_port>"
                                          "<remote_ipaddr>192.168.7.7</remote_ipaddr>"
                                          "<remote_port>3128</remote_port>" +
                                              end));
         },
         "radio_single",
         {"127.0.0.1", "8123", "192.168.7.7", "3128"},
         false,
         [&] {
             expect_holds(conf, {"<mode>1</mode>", "<remote_ipaddr>192.168.7.7</remote_ipaddr>",
                                 "<remote_port>3128</remote_port>"});
         }},
        {"second damage",
         [&] {
             // A .damaged file already exists, so the new damaged file must go to .damaged.1 and
             // leave the first untouched.
             ASSERT_TRUE(test_file::write(conf + ".damaged", "first damage"));
             ASSERT_TRUE(test_file::write(conf, "<zandrel><proxy_service>"));
         },
         "radio_single",
         {"127.0.0.1", "39191", "127.0.0.1", "80"},
         false,
         [&] {
             EXPECT_EQ(test_file::read(conf + ".damaged"), "first damage");
             EXPECT_EQ(test_file::read(conf + ".damaged.1"), "<zandrel><proxy_service>");
             EXPECT_NE(test_file::read(conf).find("<local_port>8124</local_port>"), std::string::npos);
         }},
        {"FIFO",
         [&] { ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0); },
         "radio_single",
         {"127.0.0.1", "39191", "127.0.0.1", "80"},
         true,
         [&] {
             // After the failed save the FIFO is still there and is the folder's only entry: no
             // temporary or damaged file is left.
             EXPECT_TRUE(std::filesystem::is_fifo(conf));
             EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
         }},
        {"link to a file elsewhere",
         [&] {
             ASSERT_TRUE(test_file::write(linked, user + end));
             // The relative target "real/conf.xml" resolves against the link's own folder.
             std::filesystem::create_symlink("real/conf.xml", conf);
         },
         "radio_multi",
         {"127.0.0.1", "8123", "192.168.7.7", "3128"},
         false,
         [&] {
             // Save writes through the link. The link still names the same target, which now holds
             // 8124. The top folder holds only the link and real, and real holds only conf.xml.
             EXPECT_EQ(std::filesystem::read_symlink(conf), "real/conf.xml");
             EXPECT_NE(test_file::read(linked).find("<local_port>8124</local_port>"), std::string::npos);
             EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
             EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("real")), {}), 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The page is destroyed before the folder is wiped. remove_all followed by
        // create_directory gives each case an empty folder; it also removes a FIFO left by an
        // earlier case.
        page.reset();
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
        c.arrange();
        open_page();
        EXPECT_TRUE(find<QRadioButton>(c.checked)->isChecked());
        EXPECT_EQ((QStringList{address_field("local")->text(), port_field("local")->text(),
                               address_field("remote")->text(), port_field("remote")->text()}),
                  c.shown);

        type(port_field("local"), "8124");
        // The answerer must exist before the click so it can press OK on a failure box.
        app_test::message_box_answerer ok(QStringLiteral("OK"));
        QTest::mouseClick(button("button_save"), Qt::LeftButton);
        if (c.save_fails) {
            ASSERT_TRUE(app_test::wait_until([&] { return ok.answered(); }));
            EXPECT_EQ(ok.text(), CDlgProxy::save_failed_text);
            EXPECT_EQ(ok.details(), QString::fromStdString("cannot read '" + conf + "': not a regular file"));
        } else {
            // A successful save must bring up no box within 200 ms.
            EXPECT_FALSE(app_test::wait_until([&] { return ok.answered(); }, std::chrono::milliseconds(200)));
        }
        // Save stays enabled only when the save failed.
        EXPECT_EQ(button("button_save")->isEnabled(), c.save_fails);
        c.on_disk();
    }
}

// A save that cannot write keeps the page modified and says why in the box's details, naming the file.
TEST_F(SettingsPage, FailedSaveShowsTheMessageWithItsCauseAndStaysModified) {
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string cause;
    } cases[] = {
        {"a folder where the file belongs",
         [this] { ASSERT_TRUE(std::filesystem::create_directory(dir.file("zandrel.xml"))); },
         "cannot read '" + dir.file("zandrel.xml") + "': Is a directory"},
        {"a start-up folder that is gone",
         [this] { ovkcppbase::ovkenv::set_string("app.path", dir.file("gone") + "/"); },
         "cannot create '" + dir.file("gone") + "/zandrel.xml.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // The page is opened after arranging, so it reads under the new conditions.
        open_page();
        type(port_field("local"), "8080");
        app_test::message_box_answerer ok(QStringLiteral("OK"));
        QTest::mouseClick(button("button_save"), Qt::LeftButton);
        ASSERT_TRUE(app_test::wait_until([&] { return ok.answered(); }));
        EXPECT_EQ(ok.text(), CDlgProxy::save_failed_text);
        // The details must begin with the cause and may carry more after it.
        EXPECT_TRUE(ok.details().startsWith(QString::fromStdString(c.cause))) << ok.details().toStdString();
        EXPECT_TRUE(button("button_save")->isEnabled());
        // Neither failure moves anything aside as damaged.
        EXPECT_FALSE(std::filesystem::exists(dir.file("zandrel.xml.damaged")));
    }
}

// What the page shows for a file it cannot use as a whole or in part, and what a Save then writes: a
// damaged file is kept aside and replaced; a value out of range shows and saves its field's default.
TEST_F(SettingsPage, DamagedOrOutOfRangeFilesShowDefaultsAndSaveWritesAWholeFile) {
    // Valid start and end around one bad element, so only that element's field should fall back.
    const std::string prefix = "<zandrel><proxy_service><mode>2</mode><local_port>8123</local_port>";
    const std::string suffix = "</proxy_service></zandrel>";
    const struct {
        const char* what;
        std::string file;
        bool damaged;
        const char* local_port;   // shown
        const char* remote_port;  // shown
        const char* checked;
    } cases[] = {
        {"garbage", "\x7f\x45\x4c\x46 binary", true, "39191", "80", "radio_single"},
        {"0 bytes", "", true, "39191", "80", "radio_single"},
        {"wrong root", "<settings><proxy_service><mode>2</mode></proxy_service></settings>", true, "39191",
         "80", "radio_single"},
        {"port above 65535", prefix + "<remote_port>70000</remote_port>" + suffix, false, "8123", "80",
         "radio_multi"},
        {"negative port", prefix + "<remote_port>-1</remote_port>" + suffix, false, "8123", "80",
         "radio_multi"},
        {"port not a number", prefix + "<remote_port>abc</remote_port>" + suffix, false, "8123", "80",
         "radio_multi"},
        {"protocol index 5", prefix + "<remote_protocol>5</remote_protocol>" + suffix, false, "8123", "80",
         "radio_multi"},
        {"protocol index -1", prefix + "<local_protocol>-1</local_protocol>" + suffix, false, "8123", "80",
         "radio_multi"},
        {"mode 7", "<zandrel><proxy_service><mode>7</mode></proxy_service></zandrel>", false, "39191", "80",
         "radio_single"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case so that its existence after the save belongs to this case alone.
        // zandrel.xml is simply overwritten.
        std::filesystem::remove(dir.file("zandrel.xml.damaged"));
        ASSERT_TRUE(test_file::write(dir.file("zandrel.xml"), c.file));
        open_page();
        // Whole-file damage (the first three cases) shows every default in single-level mode. A
        // bad value affects only its field: remote port 80, protocol HTTP/HTTPS. Mode 7 gives
        // single-level mode.
        EXPECT_TRUE(find<QRadioButton>(c.checked)->isChecked());
        EXPECT_EQ(port_field("local")->text(), c.local_port);
        EXPECT_EQ(port_field("remote")->text(), c.remote_port);
        for (const char* combo : {"local_protocol", "remote_protocol"}) {
            EXPECT_EQ(find<QComboBox>(combo)->currentText(), "HTTP/HTTPS") << combo;
        }

        type(port_field("local"), "8124");
        EXPECT_TRUE(click("button_save").isEmpty());
        EXPECT_FALSE(button("button_save")->isEnabled());
        // Only a file rejected as a whole is kept as zandrel.xml.damaged, byte for byte.
        EXPECT_EQ(std::filesystem::exists(dir.file("zandrel.xml.damaged")), c.damaged);
        if (c.damaged) {
            EXPECT_EQ(test_file::read(dir.file("zandrel.xml.damaged")), c.file);
        }
        // The mode written follows the radio shown: radio_multi gives "2", anything else "1".
        const std::string mode = std::string(c.checked) == "radio_multi" ? "2" : "1";
        // The save writes a whole file: both protocols as index 0, the edited local port, the
        // remote port shown, and the default local address.
        expect_holds(dir.file("zandrel.xml"),
                     {"<mode>" + mode + "</mode>", "<local_protocol>0</local_protocol>",
                      "<local_port>8124</local_port>", "<remote_protocol>0</remote_protocol>",
                      std::string("<remote_port>") + c.remote_port + "</remote_port>",
                      "<local_ipaddr>127.0.0.1</local_ipaddr>"});
    }
}

}  // namespace
