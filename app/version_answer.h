// The update server's answer to the version check: reads "version,download address" and decides what the
// main window's version link says and where it points.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <QUrl>
#include <array>
#include <optional>

class version_answer {
  public:
    version_answer() = delete;

    // What the version link shows; an empty url opens nothing.
    struct link {
        QString text;
        QUrl url;
    };

    // Shown while the request runs.
    static link checking();
    // Every failure: no request, no connection, an HTTP error, an answer of the wrong form.
    static link failed();
    // The answer body against the running version "a.b.c.d". Both fields are trimmed. A published version
    // numerically greater than the running one gives the notice naming it, with the download address as
    // target; an equal or older one says the program is up to date. Anything malformed (not exactly two
    // fields, a version that is not four decimal numbers, an address that is not an http or https URL
    // with a host) counts as a failed check.
    static link decide(const QByteArray& body, const QString& current);

    // "a.b.c.d" with four decimal numbers of at most 32 bits each; nothing when malformed.
    static std::optional<std::array<quint32, 4>> parse_version(QStringView text);
    // An absolute http or https URL with a host; nothing otherwise.
    static std::optional<QUrl> parse_download_url(const QString& text);
};
