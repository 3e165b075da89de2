// A field for one IPv4 address in dotted form: typing is limited to four octets of 0..255, and the value
// is read back only when all four are there.
#include "ipv4_edit.h"

#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QStringList>

namespace {

// One octet without leading zeros; every octet may still be missing while the user types.
const char* const k_partial_address =
    R"(^((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)?)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)?){0,3}$)";

}  // namespace

ipv4_edit::ipv4_edit(QWidget* parent) : QLineEdit(parent) {
    setValidator(new QRegularExpressionValidator(QRegularExpression(k_partial_address), this));
    setInputMethodHints(Qt::ImhPreferNumbers);
}

std::optional<std::uint32_t> ipv4_edit::address() const {
    const QStringList parts = text().split(u'.');
    if (parts.size() != 4) return std::nullopt;
    std::uint32_t addr = 0;
    for (const QString& part : parts) {
        bool ok = false;
        const uint octet = part.toUInt(&ok);
        if (!ok || part.isEmpty() || octet > 255) return std::nullopt;
        addr = (addr << 8) | octet;
    }
    return addr;
}

void ipv4_edit::setAddress(std::uint32_t addr) {
    setText(QStringLiteral("%1.%2.%3.%4")
                .arg(addr >> 24)
                .arg((addr >> 16) & 0xff)
                .arg((addr >> 8) & 0xff)
                .arg(addr & 0xff));
}
