// The program's own small widgets and the about box in real windows: the IPv4 field's typing and value,
// the link label's targets (only http, https and mailto reach the desktop), the up-down buddy's steps,
// what assistive technology sees of them, and the about box's texts, keys and update-log link.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QDesktopServices>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <optional>

#include "CDlgAbout.h"
#include "ipv4_edit.h"
#include "link_label.h"
#include "ovkenv/ovkenv.h"
#include "ovkuiNumericEdit.h"
#include "up_down_buddy.h"

namespace {

// Receives the URLs that the program hands to the desktop, for every scheme a test registers.
class url_recorder : public QObject {
    Q_OBJECT

  public:
    // Registers this object as the desktop's handler for each listed scheme, so a
    // QDesktopServices::openUrl call for any of them reaches the open slot instead of starting a
    // real application.
    explicit url_recorder(const QStringList& schemes) : m_schemes(schemes) {
        for (const QString& s : m_schemes) QDesktopServices::setUrlHandler(s, this, "open");
    }
    // Unregistering every scheme on destruction keeps a later openUrl from calling a recorder that
    // no longer exists.
    ~url_recorder() override {
        for (const QString& s : m_schemes) QDesktopServices::unsetUrlHandler(s);
    }
    // Every URL handed to the desktop, in call order; tests clear it before each case and check
    // its size or exact contents.
    QList<QUrl> opened;

  public slots:
    // Called by name through the method string given to setUrlHandler, so it has to stay a slot
    // that takes a const QUrl reference.
    void open(const QUrl& url) { opened << url; }

  private:
    QStringList m_schemes;
};

// file and javascript are registered although they must never open: a link that passed them on
// would then show up in opened instead of reaching the desktop unseen.
const QStringList k_schemes = {"http", "https", "mailto", "file", "javascript"};

// Looks up the widget's accessibility interface and records a non-fatal failure when there is
// none; callers use the pointer directly.
QAccessibleInterface* accessible(QWidget* w) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    EXPECT_NE(a, nullptr);
    return a;
}

// Widgets are created with window as parent and added to layout, so the window owns them and
// deletes them at the end of each test.
class Widgets : public ::testing::Test {
  protected:
    // Events are sent only after the window is exposed; a failed ASSERT here returns from show
    // alone, not from the calling test.
    void show() {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    QWidget window;
    // Must be declared after window, because members are built in declaration order and the layout
    // installs itself on an already constructed window.
    QVBoxLayout* layout = new QVBoxLayout(&window);
};

TEST_F(Widgets, Ipv4FieldTakesOnlyAddressesAndReadsOnlyCompleteOnes) {
    auto* field = new ipv4_edit(&window);
    layout->addWidget(field);
    show();
    const struct {
        const char* typed;
        const char* shown;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", 0x7f000001},
        {"255.255.255.255", "255.255.255.255", 0xffffffff},
        {"0.0.0.0", "0.0.0.0", 0},
        {"10.1.256.4", "10.1.25.4", 0x0a011904},
        {"1.2.3.4.5", "1.2.3.45", 0x0102032d},
        {"a1b.2", "1.2", std::nullopt},
        {"10.0", "10.0", std::nullopt},
        {"", "", std::nullopt},
        {"1..2", "1..2", std::nullopt},  // an octet may be missing while the user edits
    };
    for (const auto& c : cases) {
        // Clearing first keeps one case's text from prefixing the next case's typing.
        field->clear();
        QTest::keyClicks(field, c.typed);
        EXPECT_EQ(field->text(), c.shown) << c.typed;
        EXPECT_EQ(field->address(), c.value) << c.typed;
    }
    // The setter writes the number back in dotted form, one byte per octet from the top: c0, a8,
    // 00, 01.
    field->setAddress(0xc0a80001);
    EXPECT_EQ(field->text(), "192.168.0.1");
    EXPECT_EQ(accessible(field)->role(), QAccessible::EditableText);
}

TEST_F(Widgets, LinkOpensOnlyWebAndMailTargets) {
    const struct {
        const char* target;
        bool opens;
    } cases[] = {
        {"http://www.zandrel.example/x", true},   {"https://www.zandrel.example/", true},
        {"mailto:support@zandrel.example", true}, {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},           {"", false},
    };
    url_recorder desktop(k_schemes);
    auto* link = new link_label("text", QUrl(), &window);
    layout->addWidget(link);
    show();
    for (const auto& c : cases) {
        desktop.opened.clear();
        // Each case replaces the target; the empty string gives an empty QUrl, which must open
        // nothing.
        link->setLink("text", QUrl(QString::fromLatin1(c.target)));
        QTest::mouseClick(link, Qt::LeftButton);
        EXPECT_EQ(desktop.opened.size(), c.opens ? 1 : 0) << c.target;
        // The front element is read only when something opened, so a wrong count cannot also index
        // an empty list.
        if (c.opens && !desktop.opened.isEmpty()) {
            EXPECT_EQ(desktop.opened.front(), QUrl(c.target));
        }
    }
    desktop.opened.clear();
    link->setLink("the site", QUrl("https://www.zandrel.example/"));
    link->setFocus();
    QTest::keyClick(link, Qt::Key_Return);
    EXPECT_EQ(desktop.opened.size(), 1) << "Enter opens the focused link";

    // opened is not cleared after the Enter key, so the press action below is expected to raise
    // the count from 1 to 2.
    QAccessibleInterface* a = accessible(link);
    EXPECT_EQ(a->role(), QAccessible::Link);
    EXPECT_EQ(a->text(QAccessible::Name), "the site");
    EXPECT_EQ(a->text(QAccessible::Value), "https://www.zandrel.example/");
    ASSERT_NE(a->actionInterface(), nullptr);
    a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(desktop.opened.size(), 2) << "the press action opens it too";
}

// Records the widgets the style draws a focus frame for.
class focus_frame_recorder : public QProxyStyle {
  public:
    // Forwards every primitive to the base style so drawing stays unchanged; framed is mutable
    // because this override is const.
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_FrameFocusRect) framed << widget;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
    mutable QList<const QWidget*> framed;
};

TEST_F(Widgets, FocusedLinkDrawsThePlatformsFocusFrame) {
    auto* link = new link_label("the site", QUrl("https://www.zandrel.example/"), &window);
    auto* other = new QPushButton("other", &window);
    layout->addWidget(link);
    layout->addWidget(other);
    auto* style = new focus_frame_recorder;
    // setStyle does not take ownership, so parenting the style to the window makes the window
    // delete it; only the link uses it, so only the link's frames are recorded.
    style->setParent(&window);
    link->setStyle(style);
    show();
    window.activateWindow();
    // Keyboard focus, and so the focus frame, exists only in the active window, so activation is
    // awaited before focus is checked.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    other->setFocus();
    style->framed.clear();
    link->repaint();
    EXPECT_FALSE(style->framed.contains(link)) << "no frame without the focus";
    // Backtab moves focus from the button to the widget before it in tab order, the link, which
    // was created first.
    QTest::keyClick(other, Qt::Key_Backtab);
    ASSERT_TRUE(link->hasFocus());
    style->framed.clear();
    link->repaint();
    EXPECT_TRUE(style->framed.contains(link)) << "a focused link shows where the keyboard is";
}

TEST_F(Widgets, UpDownBuddyStepsItsFieldWithinTheRange) {
    auto* field = new ovkuiNumericEdit(&window);
    auto* spin = new up_down_buddy(&window);
    layout->addWidget(field);
    layout->addWidget(spin);
    field->SetWholeDigits(5);
    field->SetDecimalPlaces(0);
    spin->setBuddy(field);
    spin->setRange(1, 65535);
    spin->setAccessibleName("port");
    show();
    // The buddy's two arrow buttons are told apart by arrow type rather than by their order in
    // findChildren.
    const QList<QToolButton*> arrows = spin->findChildren<QToolButton*>();
    ASSERT_EQ(arrows.size(), 2);
    QToolButton* up = arrows[0]->arrowType() == Qt::UpArrow ? arrows[0] : arrows[1];
    QToolButton* down = up == arrows[0] ? arrows[1] : arrows[0];

    // Steps clamp to the range set above: 65535 up stays 65535, 1 down stays 1, 99999 (five digits
    // are allowed) down lands on 65535 rather than 99998, and an empty field stepped up becomes 1,
    // the minimum.
    const struct {
        const char* before;
        QWidget* how;  // an arrow, or the field for the Up key
        const char* after;
    } cases[] = {
        {"39191", up, "39192"}, {"39191", down, "39190"}, {"39191", field, "39192"},
        {"65535", up, "65535"}, {"1", down, "1"},         {"99999", down, "65535"},
        {"", up, "1"},
    };
    for (const auto& c : cases) {
        field->setText(c.before);
        if (c.how == field) {
            field->setFocus();
            QTest::keyClick(field, Qt::Key_Up);
        } else {
            QTest::mouseClick(c.how, Qt::LeftButton);
        }
        EXPECT_EQ(field->text(), c.after) << c.before;
    }

    QAccessibleInterface* a = accessible(spin);
    EXPECT_EQ(a->role(), QAccessible::SpinBox);
    EXPECT_EQ(a->text(QAccessible::Name), "port");
    field->setText("8080");
    EXPECT_EQ(a->text(QAccessible::Value), "8080");
    // The increase action steps the field by one, as the up arrow does: 8080 becomes 8081.
    a->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_EQ(field->text(), "8081");

    spin->setEnabled(false);
    EXPECT_FALSE(up->isEnabled());
    // Calling step directly on the disabled buddy must leave the field as it was.
    spin->step(1);
    EXPECT_EQ(field->text(), "8081") << "a disabled buddy does not step";
}

TEST(AboutBox, ShowsTheVersionAndStaysOpenOnEnterAndEscape) {
    // With an empty version the line still ends with the bare v.
    for (const char* version : {"1.0.0.1", ""}) {
        ovkcppbase::ovkenv::set_string("app.current.version", version);
        CDlgAbout box;
        EXPECT_EQ(box.windowTitle(), "关于 zandrel 多级协议代理软件");
        EXPECT_EQ(box.findChild<QLabel*>("version_line")->text(),
                  QStringLiteral("zandrel 多级协议代理软件，v") + QString::fromLatin1(version));
    }
    CDlgAbout box;
    box.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    // None of Return, Enter or Escape may close the box.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        QTest::keyClick(&box, key);
        EXPECT_TRUE(box.isVisible()) << key;
    }
    box.findChild<QPushButton*>("button_update_log")->setFocus();
    QTest::keyClick(box.findChild<QPushButton*>("button_update_log"), Qt::Key_Return);
    EXPECT_TRUE(box.isVisible()) << "Enter on a focused button does not close the box";
    // Only the close button ends the box, and it accepts rather than rejects.
    QTest::mouseClick(box.findChild<QPushButton*>("button_close"), Qt::LeftButton);
    EXPECT_FALSE(box.isVisible());
    EXPECT_EQ(box.result(), QDialog::Accepted);
}

TEST(AboutBox, UpdateLogAndMailboxOpenInTheDesktop) {
    url_recorder desktop(k_schemes);
    CDlgAbout standard;
    EXPECT_EQ(standard.update_log_url(),
              QUrl("http://www.zandrel.example/download/zandrel/zandrel.update.txt"));
    CDlgAbout box(nullptr, "127.0.0.1:8080");
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    QTest::mouseClick(box.findChild<QPushButton*>("button_update_log"), Qt::LeftButton);
    QTest::mouseClick(box.findChild<link_label*>("contact_mailbox"), Qt::LeftButton);
    // Compared as a whole list, so both clicks must reach the desktop, in click order, and nothing
    // else may.
    EXPECT_EQ(desktop.opened, (QList<QUrl>{QUrl("http://127.0.0.1:8080/download/zandrel/zandrel.update.txt"),
                                           QUrl("mailto:support@zandrel.example")}));
    EXPECT_TRUE(box.isVisible());
}

}  // namespace

#include "widgets_test.moc"
