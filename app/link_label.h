// A link in a dialog: its text looks and acts as a link (click, Enter or Space), and it opens its target in
// the user's programs only when that is an http, https or mailto URL. Assistive technology sees a link
// with the text as its name and the target as its value. GUI thread only.
#pragma once

#include <QLabel>
#include <QUrl>

class link_label : public QLabel {
    Q_OBJECT

  public:
    link_label(const QString& text, const QUrl& target, QWidget* parent = nullptr);

    const QUrl& target() const { return m_target; }
    // Shows text and makes target what the link opens.
    void setLink(const QString& text, const QUrl& target);
    // Whether a URL may be handed to the desktop: http, https and mailto only.
    static bool openable(const QUrl& url);

  public slots:
    // Opens the target when it is openable; false otherwise or when the desktop refused it.
    bool activate();

  protected:
    // The text, and the platform's focus frame around it while the link has the keyboard focus.
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QUrl m_target;
};
