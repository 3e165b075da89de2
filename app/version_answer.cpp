// The update server's answer to the version check: reads "version,download address" and decides what the
// main window's version link says and where it points.
#include "version_answer.h"

#include <QList>

version_answer::link version_answer::checking() {
    return {QStringLiteral("检测是否存在新版本，请稍候..."), QUrl()};
}

version_answer::link version_answer::failed() {
    return {QStringLiteral("检测新版本失败，请确认网络是否正常！"), QUrl()};
}

version_answer::link version_answer::decide(const QByteArray& body, const QString& current) {
    // A comma inside the address or a trailing comma gives more than two fields, and the check
    // fails; fields are never rejoined.
    const QList<QString> fields = QString::fromUtf8(body).split(QLatin1Char(','));
    if (fields.size() != 2) return failed();
    const QString published_text = fields[0].trimmed();
    const auto published = parse_version(published_text);
    const auto running = parse_version(current);
    const auto url = parse_download_url(fields[1].trimmed());
    // A malformed running version also reports a failure rather than offering an update.
    if (!published || !running || !url) return failed();
    if (*published <= *running) return {QStringLiteral("当前版本已经是最新版本！"), QUrl()};
    // The notice shows the trimmed text as published, leading zeros included, not a reformatted
    // number.
    return {QStringLiteral("发现新版本 v%1，请先下载更新！").arg(published_text), *url};
}

std::optional<std::array<quint32, 4>> version_answer::parse_version(QStringView text) {
    const QList<QStringView> parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) return std::nullopt;
    std::array<quint32, 4> numbers{};
    for (int i = 0; i < 4; ++i) {
        const QStringView part = parts[i];
        // At most ten digits keeps the value below 10^10, so the 64-bit accumulator cannot
        // overflow before the 32-bit check.
        if (part.isEmpty() || part.size() > 10) return std::nullopt;
        quint64 value = 0;
        for (const QChar c : part) {
            // Only ASCII digits count; signs, spaces and other Unicode digits make the version
            // malformed.
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
            value = value * 10 + static_cast<quint64>(c.unicode() - '0');
        }
        if (value > 0xFFFFFFFFu) return std::nullopt;
        numbers[static_cast<std::size_t>(i)] = static_cast<quint32>(value);
    }
    return numbers;
}

std::optional<QUrl> version_answer::parse_download_url(const QString& text) {
    // StrictMode refuses invalid characters and bad percent-encoding instead of correcting them. A
    // relative address has no host and is refused below.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) return std::nullopt;
    return url;
}
