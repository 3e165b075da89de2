// Writes the program's icon into a hicolor icon theme folder as PNG files at the usual sizes
// (<folder>/hicolor/<n>x<n>/apps/zandrel.png), for installing; the icon is the one the program draws.
#include <QDir>
#include <QImage>
#include <QString>
#include <cstdio>

#include "app_icon.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <icon theme folder>\n", argv[0]);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (const int size : app_icon::sizes()) {
        const QString folder = QStringLiteral("%1/hicolor/%2x%2/apps").arg(root).arg(size);
        const QString file = folder + QStringLiteral("/zandrel.png");
        if (!QDir().mkpath(folder) || !app_icon::image(size).save(file, "PNG")) {
            std::fprintf(stderr, "%s: cannot write '%s'\n", argv[0], qPrintable(file));
            return 1;
        }
    }
    return 0;
}
