// Qt's own texts in Simplified Chinese: the standard buttons of message boxes and dialogs once the program's
// start-up has installed Qt's catalogue, and English again without it.
#include "qt_language.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

namespace {

QString standard_text(QDialogButtonBox::StandardButton which) {
    QDialogButtonBox box(which);
    return box.button(which)->text().remove(QLatin1Char('&'));
}

TEST(QtLanguage, StandardButtonsSpeakChineseWhileTheCatalogueIsInstalled) {
    EXPECT_EQ(standard_text(QDialogButtonBox::Ok), "OK");
    QTranslator* catalogue = qt_language::install();
    ASSERT_NE(catalogue, nullptr)
        << "qtbase_zh_CN is missing: the setup script installs qt6-translations-l10n";
    EXPECT_EQ(standard_text(QDialogButtonBox::Ok), QStringLiteral("确定"));
    EXPECT_EQ(standard_text(QDialogButtonBox::Cancel), QStringLiteral("取消"));
    QMessageBox warning(QMessageBox::Warning, "zandrel",
                        QStringLiteral("软件已经在运行，请勿重复运行多个软件实例！"), QMessageBox::Ok);
    EXPECT_EQ(warning.button(QMessageBox::Ok)->text().remove(QLatin1Char('&')), QStringLiteral("确定"));
    EXPECT_EQ(warning.text(), QStringLiteral("软件已经在运行，请勿重复运行多个软件实例！"))
        << "the program's own text";

    QCoreApplication::removeTranslator(catalogue);
    delete catalogue;
    EXPECT_EQ(standard_text(QDialogButtonBox::Ok), "OK");
}

}  // namespace
