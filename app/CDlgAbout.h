// The about box: the program's name and version, the maker's contact, the features, and a button that
// opens the update log in the user's browser. Run modally from the main window; Enter and Escape leave it
// open (it closes with "关闭" or the title bar). GUI thread only.
#pragma once

#include <QDialog>
#include <QUrl>

class QLabel;
class QPushButton;

class CDlgAbout : public QDialog {
    Q_OBJECT

  public:
    // The maker's web host that serves the update log, and its contact mailbox.
    static constexpr const char* default_web_host = "www.zandrel.example";
    static constexpr const char* contact_mailbox = "support@zandrel.example";

    // web_host ("host[:port]") serves "/download/zandrel/zandrel.update.txt". The version line is taken
    // from the environment entry "app.current.version".
    explicit CDlgAbout(QWidget* parent = nullptr,
                       const QString& web_host = QString::fromLatin1(default_web_host));

    QUrl update_log_url() const { return m_update_log; }

  public slots:
    // Hands the update log's address to the desktop; false when it was refused.
    bool OnBnClickedButtonUpdateLog();

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QLabel* m_version = nullptr;
    QUrl m_update_log;
};
