// The program's icon (window, notification area, about box), drawn at the sizes the desktop asks for.
#pragma once

#include <QIcon>

class app_icon {
  public:
    app_icon() = delete;

    static QIcon make();
};
