// The program's icon (window, notification area, about box, the desktop's menus), drawn at the sizes the
// desktop asks for.
#include "app_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <array>

namespace {

constexpr std::array<int, 8> k_sizes{16, 22, 24, 32, 48, 64, 128, 256};

}  // namespace

std::span<const int> app_icon::sizes() {
    return k_sizes;
}

// A rounded blue square with a white "Z" of three strokes; drawn, so no image file is needed.
QImage app_icon::image(int size) {
    QImage picture(size, size, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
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
    painter.end();
    return picture;
}

QIcon app_icon::make() {
    QIcon icon;
    for (const int size : k_sizes) icon.addPixmap(QPixmap::fromImage(image(size)));
    return icon;
}
