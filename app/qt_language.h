// Qt's own texts (standard buttons, file dialogs, edit menus) in the program's language, Simplified
// Chinese, from Qt's translation catalogue; the program's own texts are not translated.
#pragma once

class QTranslator;

class qt_language {
  public:
    qt_language() = delete;

    // Loads "qtbase_zh_CN" from Qt's translations directory and installs it on the application, which owns
    // it. Null when the catalogue is not there: Qt's texts then stay English. GUI thread, with the
    // QApplication.
    static QTranslator* install();
};
