// What assistive technology sees of the program's own widgets: the link label and the up-down buddy.
#include "widget_accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <mutex>

#include "link_label.h"
#include "ovkuiNumericEdit.h"
#include "up_down_buddy.h"

namespace {

class link_accessible : public QAccessibleWidget {
  public:
    explicit link_accessible(link_label* w) : QAccessibleWidget(w, QAccessible::Link) {
        addControllingSignal(QStringLiteral("linkActivated(QString)"));
    }
    QString text(QAccessible::Text t) const override {
        const auto* w = static_cast<const link_label*>(widget());
        // The name is the widget's accessible name. The value is the target URL in string form.
        if (t == QAccessible::Name) return w->accessibleName();
        if (t == QAccessible::Value) return w->target().toString();
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        // A disabled link ignores the press action, as a disabled widget ignores the mouse.
        if (name == pressAction() && widget()->isEnabled()) static_cast<link_label*>(widget())->activate();
    }
};

class spin_accessible : public QAccessibleWidget {
  public:
    explicit spin_accessible(up_down_buddy* w) : QAccessibleWidget(w, QAccessible::SpinBox) {}
    QString text(QAccessible::Text t) const override {
        const auto* w = static_cast<const up_down_buddy*>(widget());
        // Without a buddy the value is empty. The field's text is reported as it stands, not
        // parsed as a number.
        if (t == QAccessible::Value) return w->buddy() != nullptr ? w->buddy()->text() : QString();
        // An accessible name set on this widget wins; only when it has none is the field's name
        // borrowed.
        if (t == QAccessible::Name && w->accessibleName().isEmpty() && w->buddy() != nullptr) {
            return w->buddy()->accessibleName();
        }
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {increaseAction(), decreaseAction()}; }
    void doAction(const QString& name) override {
        auto* w = static_cast<up_down_buddy*>(widget());
        // Actions go through step, so they obey the same enabled check, parsing and clamping as
        // the arrows.
        if (name == increaseAction()) w->step(1);
        if (name == decreaseAction()) w->step(-1);
    }
};

QAccessibleInterface* factory(const QString& class_name, QObject* object) {
    // Qt calls factories with each class name up the object's meta-object chain, so subclasses of
    // these widgets get these interfaces too. Null passes the object on to other factories.
    if (class_name == u"link_label") return new link_accessible(static_cast<link_label*>(object));
    if (class_name == u"up_down_buddy") return new spin_accessible(static_cast<up_down_buddy*>(object));
    return nullptr;
}

}  // namespace

void widget_accessibility::install() {
    static std::once_flag once;
    // call_once stops the factory from being installed twice when several widgets are constructed.
    std::call_once(once, [] { QAccessible::installFactory(factory); });
}
