// The program's icon (window, notification area, about box, the desktop's menus), drawn at the sizes the
// desktop asks for.
#pragma once

#include <QIcon>
#include <QImage>
#include <span>

class app_icon {
  public:
    app_icon() = delete;

    // The square sizes, in pixels, that the icon is drawn at.
    static std::span<const int> sizes();
    // The icon at one size; needs no graphical session.
    static QImage image(int size);
    // Every size in one icon. Needs the QApplication.
    static QIcon make();
};
