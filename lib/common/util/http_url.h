// An absolute "http://" or "https://" URL taken apart for an outgoing request: where to connect, what to
// ask for, what the Host field says and what a downloaded file is called; and a redirection's Location
// resolved against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovkproduct {

class http_url {
  public:
    // The longest URL (or file name) a log line or an error text repeats whole.
    static constexpr std::size_t shown_limit = 100;

    // Takes text apart; 0, or -1 with the reason in error (not http or https, no host, a bad port, a "\" in
    // the authority). Error texts carry the URL without user-info or query.
    int parse(const std::string& text, std::string& error);
    // out := location (absolute, or relative to this URL) resolved by RFC 3986: dot segments removed, a ".."
    // above the root dropped, percent-encoded octets kept as received, and a byte the URL syntax does not
    // allow where it stands (a space, raw UTF-8) percent-encoded first, as browsers do; 0 / -1 with error.
    int resolve(const std::string& location, http_url& out, std::string& error) const;

    // The URL as given: user-info and query included, so never for a log line or an error text.
    const std::string& text() const { return m_text; }
    // The URL for a log line or an error text: scheme, host, port and path, a long one shortened.
    std::string log_text() const;
    bool tls() const { return m_tls; }
    // The host to connect to: a name, or an address without brackets.
    const std::string& host() const { return m_host; }
    std::uint16_t port() const { return m_port; }
    // Path and query as sent in the request line ("/" for an empty path); never the fragment.
    const std::string& target() const { return m_target; }
    // The Host field: the host, with ":port" when the port is not the scheme's default.
    std::string host_field() const { return host_field(m_host_text, m_port, m_tls); }
    // The path's last segment, as it stands in the URL (query and fragment are not part of it); may be
    // empty, "." or "..".
    std::string file_name() const;

    // Host field of a host (brackets added to an IPv6 address) and a port for a plain or TLS connection.
    static std::string host_field(const std::string& host, std::uint16_t port, bool tls);
    // Any text given as a URL or a reference, as a log line or an error text shows it: without user-info,
    // query or fragment, shortened past shown_limit bytes.
    static std::string shown(std::string_view text);

  private:
    std::string m_text;
    bool m_tls = false;
    std::string m_host;
    // The host as the URL writes it (an IPv6 address in brackets).
    std::string m_host_text;
    std::uint16_t m_port = 0;
    std::string m_target;
};

}  // namespace ovkproduct
