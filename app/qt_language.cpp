// Qt's own texts in Simplified Chinese.
#include "qt_language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

QTranslator* qt_language::install() {
    auto* translator = new QTranslator(QCoreApplication::instance());
    // Both steps must succeed; a catalogue that loads but cannot be installed is deleted too, so a
    // null return never leaves a translator behind.
    if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return nullptr;
    }
    return translator;
}
