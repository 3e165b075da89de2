// The program's icon (window, notification area, about box), drawn at the sizes the desktop asks for.
#include "app_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// A rounded blue square with a white "Z" of three strokes; drawn, so no image file is needed.
QPixmap draw(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1e, 0x6f, 0xd9));
    painter.drawRoundedRect(QRectF(0, 0, s, s), s * 0.18, s * 0.18);
    QPen pen(Qt::white, s * 0.12, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    QPainterPath z;
    z.moveTo(s * 0.25, s * 0.27);
    z.lineTo(s * 0.75, s * 0.27);
    z.lineTo(s * 0.25, s * 0.73);
    z.lineTo(s * 0.75, s * 0.73);
    painter.drawPath(z);
    return pixmap;
}

}  // namespace

QIcon app_icon::make() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128}) icon.addPixmap(draw(size));
    return icon;
}
