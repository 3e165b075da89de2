// A field for one IPv4 address in dotted form: typing is limited to four octets of 0..255, and the value
// is read back only when all four are there. GUI thread only.
#pragma once

#include <QLineEdit>
#include <cstdint>
#include <optional>

class ipv4_edit : public QLineEdit {
    Q_OBJECT

  public:
    explicit ipv4_edit(QWidget* parent = nullptr);

    // The address in host byte order; empty unless the field holds four complete octets.
    std::optional<std::uint32_t> address() const;
    // Shows addr (host byte order) in dotted form.
    void setAddress(std::uint32_t addr);
};
