// A link in a dialog that opens only http, https and mailto targets.
#include "link_label.h"

#include <QDesktopServices>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

#include "widget_accessibility.h"

link_label::link_label(const QString& text, const QUrl& target, QWidget* parent) : QLabel(parent) {
    widget_accessibility::install();
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setLink(text, target);
}

void link_label::setLink(const QString& text, const QUrl& target) {
    m_target = target;
    setText(QStringLiteral("<a href=\"#\">%1</a>").arg(text.toHtmlEscaped()));
    setAccessibleName(text);
    setToolTip(target.toString());
}

// The scheme is lowercased before the check, so "HTTPS:" passes, but a URL that is not valid is
// refused even when its scheme is allowed.
bool link_label::openable(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https" || scheme == u"mailto");
}

bool link_label::activate() {
    // Short-circuit: a target that fails openable() is never handed to the desktop.
    return openable(m_target) && QDesktopServices::openUrl(m_target);
}

void link_label::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    if (!hasFocus()) return;
    // A label draws no focus mark of its own; without one the keyboard user cannot see where Enter goes.
    QStylePainter painter(this);
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.backgroundColor = palette().color(backgroundRole());
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, option);
}

void link_label::mouseReleaseEvent(QMouseEvent* event) {
    // The click counts only when the button is released inside the label, so pressing and then
    // dragging off the link opens nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) activate();
    QLabel::mouseReleaseEvent(event);
}

void link_label::keyPressEvent(QKeyEvent* event) {
    // The event is accepted and not passed on to the base class, so Enter or Space on the link is
    // used only to open it.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        activate();
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
}
