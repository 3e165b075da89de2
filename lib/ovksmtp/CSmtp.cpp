// A blocking SMTP client that sends one mail (a text body and file attachments) through one accepted
// server, in the clear, upgraded with STARTTLS or under TLS from the first byte; every failure is an
// ECSmtp carrying its error code.
#include "ovksmtp/CSmtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <sstream>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkresolver/ovkresolver.h"
#include "ovksmtp/base64.h"
#include "ovksmtp/smtp_auth.h"
#include "ovksmtp/smtp_mime.h"
#include "ovksmtp/smtp_socket_bio.h"
#include "platform/linux_process.h"
#include "platform/regular_file.h"

namespace ovkproduct {

namespace {

// The DIGEST-MD5 response is answered with 334 and the server's rspauth (RFC 2831), not 335.
const SmtpCommandEntry smtp_commands[] = {
    {command_INIT, 0, 300, 220, 402},          {command_EHLO, 300, 300, 250, 301},
    {command_AUTHPLAIN, 300, 300, 235, 302},   {command_AUTHLOGIN, 300, 300, 334, 303},
    {command_AUTHCRAMMD5, 300, 300, 334, 304}, {command_AUTHDIGESTMD5, 300, 300, 334, 305},
    {command_DIGESTMD5, 300, 300, 334, 306},   {command_USER, 300, 300, 334, 407},
    {command_PASSWORD, 300, 300, 235, 406},    {command_MAILFROM, 300, 300, 250, 300},
    {command_RCPTTO, 300, 300, 250, 309},      {command_DATA, 300, 120, 354, 307},
    {command_DATABLOCK, 180, 0, 0, 415},       {command_DATAEND, 180, 600, 250, 310},
    {command_QUIT, 300, 300, 221, 308},        {command_STARTTLS, 300, 300, 220, 413},
};

constexpr int k_connect_timeout = 180;
// The longest an address that is not the last may keep the connect waiting, however long the time left.
constexpr std::chrono::seconds k_address_turn_max{30};
constexpr int k_handshake_timeout = 180;
// QUIT, and the cancel of a login exchange, are courtesies once the outcome is known: a server that does
// not answer one in this time gets none.
constexpr std::chrono::seconds k_courtesy_bound{2};
// The server's words kept with a refusal; real ones are a line or three.
constexpr std::size_t k_refusal_max = 512;
// The mechanisms named when none is one the client knows; real lists are a few words.
constexpr std::size_t k_offer_max = 200;
constexpr std::size_t k_reply_limit = 32767;
// RFC 5321 allows 512 bytes a reply line; real servers overrun it, none by this much.
constexpr std::size_t k_line_max = 4096;
constexpr std::size_t k_reply_max = 65536;
constexpr std::size_t k_tls_piece = 1024;
constexpr std::size_t k_attachment_line = 54;
constexpr std::size_t k_attachment_read = k_attachment_line * 300;
constexpr std::size_t k_block_size = 16384;

bool debugging() {
    return ovkcppbase::g_dbglog_debugging.load(std::memory_order_relaxed) == 1;
}

std::string without_line_end(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
    return trimmed;
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) throw ECSmtp(107);
    return name;
}

// "=_" starts no line of quoted-printable (its "=" is followed by a hex digit or the line end) nor of
// base64, so no encoded part can hold the boundary (RFC 2045, 2046); the random part keeps one mail from
// quoting another's.
std::string new_boundary() {
    unsigned char random[12];
    if (RAND_bytes(random, sizeof random) != 1) throw ECSmtp(414);
    static const char hex[] = "0123456789abcdef";
    std::string boundary = "=_";
    for (const unsigned char byte : random) {
        boundary += hex[byte >> 4];
        boundary += hex[byte & 0xf];
    }
    return boundary;
}

// Rows whose command carried a credential: the server's answer may quote it, which is taken out.
bool carries_credential(int command) {
    return command == command_AUTHPLAIN || command == command_USER || command == command_PASSWORD ||
           command == command_DIGESTMD5;
}

// A server's words for a message line: control bytes become blanks.
void blank_controls(std::string& words) {
    for (char& c : words) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
}

// A whole reply on one line: the first line's code and text, then each further line's text; control bytes
// become blanks and the result is bounded.
std::string refusal_words(const std::string& reply) {
    std::string words;
    std::size_t start = 0;
    while (start < reply.size() && words.size() < k_refusal_max) {
        std::size_t end = reply.find("\r\n", start);
        if (end == std::string::npos) end = reply.size();
        // "550-5.1.1 text" opens the reply as "550 5.1.1 text"; later lines lose their "550-".
        const std::string line = reply.substr(start, end - start);
        if (words.empty()) {
            words = line.size() > 3 ? line.substr(0, 3) + " " + line.substr(4) : line;
        } else if (line.size() > 4) {
            words += " " + line.substr(4);
        }
        start = end + 2;
    }
    blank_controls(words);
    return words.substr(0, k_refusal_max);
}

// Every occurrence in text of each of secrets, longest first, replaced by "****".
std::string without_secrets(std::string text, std::vector<std::string> secrets) {
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 4)
            text.replace(at, secret.size(), "****");
    }
    return text;
}

// The mechanisms an EHLO reply offers on its AUTH lines ("250-AUTH X Y", "250-AUTH=X"), each once, control
// bytes blanked and the list bounded; "no mechanism" for none.
std::string offered_mechanisms(const std::string& reply) {
    std::vector<std::string> offered;
    std::size_t start = 0;
    for (std::size_t end; (end = reply.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = reply.substr(start, end - start);
        if (line.size() < 8 || line.compare(4, 4, "AUTH") != 0) continue;
        if (line.size() > 8 && line[8] != ' ' && line[8] != '=') continue;
        std::string words = line.substr(8);
        std::replace(words.begin(), words.end(), '=', ' ');
        std::istringstream in(words);
        for (std::string word; in >> word;) {
            if (std::find(offered.begin(), offered.end(), word) == offered.end()) offered.push_back(word);
        }
    }
    std::string list;
    for (const std::string& word : offered) list += (list.empty() ? "" : " ") + word;
    if (list.empty()) return "no mechanism";
    blank_controls(list);
    return "only " + list.substr(0, k_offer_max);
}

// The decoded text of a one-line 334 reply; nothing when the reply has more lines or its text is not base64.
std::optional<std::string> challenge_of(const std::string& reply) {
    const std::size_t end = reply.find("\r\n");
    if (end == std::string::npos || end + 2 != reply.size()) return std::nullopt;
    const std::size_t start = std::min<std::size_t>(4, end);
    return base64_decode_exact(std::string_view(reply).substr(start, end - start));
}

}  // namespace

// An attachment opened for reading: regular files only, opened without blocking on a FIFO or device. A
// failure says what is there: nothing (404), or what cannot be read and why.
class CSmtp::attachment_file {
  public:
    explicit attachment_file(const std::string& path) : m_path(path), m_file(path) {
        using state = ovkplatform::regular_file::state;
        if (m_file.what() == state::open) return;
        if (m_file.what() == state::cannot_open && (m_file.error() == ENOENT || m_file.error() == ENOTDIR))
            throw ECSmtp(404);
        const std::string kind = m_file.kind();
        throw ECSmtp::because(ECSmtp::attachment_unreadable,
                              m_path + (kind.empty() ? ": " + m_file.reason() : " is " + kind));
    }
    std::uint64_t size() const { return static_cast<std::uint64_t>(m_file.status().st_size); }
    // Up to length bytes; fewer only at the end of the file.
    std::size_t read(unsigned char* data, std::size_t length) {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t got = ::read(m_file.fd(), data + done, length - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0)
                throw ECSmtp::because(ECSmtp::attachment_unreadable,
                                      m_path + ": " + ovkplatform::linux_process::errno_text(errno));
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

  private:
    const std::string m_path;
    const ovkplatform::regular_file m_file;
};

const SmtpCommandEntry* FindSmtpCommand(int id) {
    for (const SmtpCommandEntry& row : smtp_commands) {
        if (row.command == id) return &row;
    }
    return nullptr;
}

bool HasKeyword(const std::string& reply, const std::string& keyword) {
    if (keyword.empty() || reply.size() < keyword.size()) return false;
    for (std::size_t p = 0; p + keyword.size() <= reply.size(); ++p) {
        if (reply.compare(p, keyword.size(), keyword) != 0 || p < 1) continue;
        const char before = reply[p - 1];
        if (before != '-' && before != ' ' && before != '=') continue;
        const std::size_t after = p + keyword.size();
        if (after >= reply.size()) continue;
        if (reply[after] == ' ' || reply[after] == '=' ||
            (reply[after] == '\r' && after + 1 < reply.size() && reply[after + 1] == '\n')) {
            return true;
        }
    }
    return false;
}

CSmtp::CSmtp() : m_local_host(host_name()) {}

CSmtp::~CSmtp() {
    try {
        Disconnect();
    } catch (...) {
        // The mail's outcome is already known; a QUIT that fails at the end changes nothing.
    }
    if (m_ctx != nullptr) SSL_CTX_free(m_ctx);
}

// ---- transport ----

CSmtp::clock::time_point CSmtp::_wait_end(int seconds) const {
    if (m_wait_limit > 0) seconds = std::min(seconds, m_wait_limit);
    return std::min(clock::now() + std::chrono::seconds(seconds), m_deadline);
}

int CSmtp::_wait(short events, int seconds, short& revents) const {
    return _wait_until(events, _wait_end(seconds), revents);
}

int CSmtp::_wait_until(short events, clock::time_point end, short& revents) const {
    pollfd fds[2] = {{m_socket, events, 0}, {m_cancel != nullptr ? m_cancel->fd() : -1, POLLIN, 0}};
    for (;;) {
        if (m_cancel != nullptr && m_cancel->cancelled()) throw ECSmtp(ECSmtp::cancelled);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock::now());
        const int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (fds[1].revents != 0) throw ECSmtp(ECSmtp::cancelled);
        revents = fds[0].revents;
        return ready < 0 ? -errno : ready;
    }
}

void CSmtp::_close_socket() {
    // The TLS session writes its close alert through the descriptor, so it goes first: once closed, the
    // number may already belong to another thread's connection. The socket is non-blocking, so the one
    // shutdown attempt never waits for a slow peer.
    if (m_ssl != nullptr) {
        if (m_socket >= 0) SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
        m_ssl = nullptr;
        ERR_clear_error();
    }
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
}

void CSmtp::_open_tcp(const std::string& server, unsigned short port) {
    // An IPv6 address is bracketed, so that its port stands apart.
    m_peer =
        (server.find(':') != std::string::npos ? "[" + server + "]" : server) + ":" + std::to_string(port);
    const std::vector<boost::asio::ip::tcp::endpoint> addresses = _resolve(server, port);
    // One time-out for the connect, whichever address takes it: a refused or unreachable address gives way
    // to the next at once, one that lets the connect wait at the end of its turn, in the resolver's order
    // (IPv4 first), as every other program tries them.
    const clock::time_point end = _wait_end(k_connect_timeout);
    int code = 0;
    std::string why;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const auto& address = addresses[i];
        const connect_outcome outcome = _connect_to(address, i + 1 < addresses.size() ? _turn_end(end) : end);
        if (outcome.code == 0) return;
        _close_socket();
        code = outcome.code;
        const std::string at = address.address().to_string();
        why = code == 403 ? "timed out" : ovkplatform::linux_process::errno_text(outcome.error);
        OVK_LOG("connect to '%s' failed <%d: %s> (address %s)", m_peer.c_str(), outcome.error, why.c_str(),
                at.c_str());
    }
    // The last address's failure is the connect's.
    throw ECSmtp::because(code, "connect to " + m_peer + ": " + why);
}

CSmtp::clock::time_point CSmtp::_turn_end(clock::time_point end) {
    const clock::time_point now = clock::now();
    if (end <= now) return end;
    return now +
           std::min<clock::duration>(k_address_turn_max, ovkcppbase::ovkresolver::address_turn(end - now));
}

CSmtp::connect_outcome CSmtp::_connect_to(const boost::asio::ip::tcp::endpoint& address,
                                          clock::time_point end) {
    m_socket = ::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_socket < 0) throw ECSmtp::because(106, "socket: " + ovkplatform::linux_process::errno_text(errno));
    if (::connect(m_socket, address.data(), static_cast<socklen_t>(address.size())) == 0) return {};
    if (errno != EINPROGRESS) return _connect_failed(104, errno);
    short revents = 0;
    const int ready = _wait_until(POLLOUT, end, revents);
    if (ready < 0) return _connect_failed(109, -ready);
    if (ready == 0) return _connect_failed(403, 0);
    // Writable or not, the connect's own outcome is in SO_ERROR.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return _connect_failed(109, error);
    return {};
}

std::vector<boost::asio::ip::tcp::endpoint> CSmtp::_resolve(const std::string& server,
                                                            unsigned short port) const {
    using wait_end = ovkcppbase::ovkresolver::wait_end;
    if (m_cancel != nullptr && m_cancel->cancelled()) throw ECSmtp(ECSmtp::cancelled);
    // Every family the machine reaches, as other programs ask; an address given as a number at once.
    ovkcppbase::ovkresolver lookup(server, port, AF_UNSPEC);
    const int seconds = m_wait_limit > 0 ? std::min(k_connect_timeout, m_wait_limit) : k_connect_timeout;
    const wait_end end = lookup.wait(m_cancel != nullptr ? m_cancel->fd() : -1, seconds * 1000);
    if (end == wait_end::aborted) throw ECSmtp(ECSmtp::cancelled);
    if (end == wait_end::done && !lookup.endpoints().empty()) return lookup.endpoints();
    // The resolver's own words where it finished; otherwise how the wait for it ended.
    const std::string why = end == wait_end::done        ? lookup.error()
                            : end == wait_end::timed_out ? "no answer in time"
                                                         : "the wait for the answer failed";
    OVK_LOG("cannot resolve smtp server '%s' <%s>", server.c_str(), why.c_str());
    throw ECSmtp::because(105, "cannot resolve " + server + ": " + why);
}

void CSmtp::_wait_failed(int ready, const std::string& waiting) const {
    if (ready < 0)
        throw ECSmtp::because(109, waiting + ": " + ovkplatform::linux_process::errno_text(-ready));
    throw ECSmtp::because(402, waiting + ": timed out");
}

void CSmtp::SendData(const SmtpCommandEntry* row) {
    // Until its reply has come, a command or a block cut short leaves the server reading it.
    m_may_quit = false;
    if (m_ssl != nullptr) return SendData_SSL(m_ssl, row);
    std::size_t position = 0;
    while (position < m_send_buf.size()) {
        short revents = 0;
        const int ready = _wait(POLLOUT, row->send_timeout, revents);
        if (ready <= 0) _wait_failed(ready, "waiting for " + m_peer + " to take data");
        const ssize_t sent =
            ::send(m_socket, m_send_buf.data() + position, m_send_buf.size() - position, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (sent < 0)
            throw ECSmtp::because(102,
                                  "send to " + m_peer + ": " + ovkplatform::linux_process::errno_text(errno));
        if (sent == 0) throw ECSmtp(102);
        position += static_cast<std::size_t>(sent);
    }
    _trace_sent(row);
}

void CSmtp::ReceiveData(const SmtpCommandEntry* row) {
    if (m_ssl != nullptr) return ReceiveData_SSL(m_ssl, row);
    for (;;) {
        short revents = 0;
        const int ready = _wait(POLLIN, row->recv_timeout, revents);
        if (ready <= 0) _wait_failed(ready, "waiting for a reply from " + m_peer);
        char piece[k_reply_limit];
        const ssize_t got = ::recv(m_socket, piece, sizeof piece, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got < 0)
            throw ECSmtp::because(
                103, "recv from " + m_peer + ": " + ovkplatform::linux_process::errno_text(errno));
        if (got == 0) throw ECSmtp(400);
        m_recv_buf.assign(piece, static_cast<std::size_t>(got));
        return;
    }
}

void CSmtp::InitOpenSSL() {
    if (m_ctx != nullptr) return;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (m_ctx == nullptr) {
        OVK_LOG("m_ctx is NULL");
        throw ECSmtp(414);
    }
    // The server must prove its name with a certificate the system trusts (SSL_CERT_FILE/DIR work).
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
    // A server that drops the TCP connection without close_notify has closed it, as in the clear.
    SSL_CTX_set_options(m_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_set_default_verify_paths(m_ctx) != 1) {
        OVK_LOG("SSL_CTX_set_default_verify_paths failed");
        throw ECSmtp(414);
    }
}

void CSmtp::OpenSSLConnect() {
    if (m_ctx == nullptr) {
        OVK_LOG("m_ctx is NULL");
        throw ECSmtp(414);
    }
    m_ssl = SSL_new(m_ctx);
    BIO* bio = m_ssl != nullptr ? smtp_socket_bio::create(m_socket) : nullptr;
    if (bio == nullptr) {
        OVK_LOG("m_ssl is NULL");
        throw ECSmtp(414);
    }
    SSL_set_bio(m_ssl, bio, bio);
    SSL_set_mode(m_ssl, SSL_MODE_AUTO_RETRY);
    const bool named = !ovkcppbase::ovkresolver::numeric(m_server);
    const int checked = named ? SSL_set1_host(m_ssl, m_server.c_str())
                              : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), m_server.c_str());
    if (checked != 1 || (named && SSL_set_tlsext_host_name(m_ssl, m_server.c_str()) != 1)) {
        OVK_LOG("cannot ask for the name '%s' in the certificate", m_server.c_str());
        throw ECSmtp(414);
    }
    for (;;) {
        const int result = SSL_connect(m_ssl);
        const int classification = SSL_get_error(m_ssl, result);
        if (classification == SSL_ERROR_NONE) return;
        if (classification != SSL_ERROR_WANT_READ && classification != SSL_ERROR_WANT_WRITE) {
            const long verified = SSL_get_verify_result(m_ssl);
            if (verified != X509_V_OK) {
                OVK_LOG("certificate of '%s' not accepted <%ld: %s>", m_server.c_str(), verified,
                        X509_verify_cert_error_string(verified));
            }
            const std::string library = _ssl_failure("SSL_connect", classification);
            throw ECSmtp::because(414,
                                  "TLS handshake with " + m_peer + ": " +
                                      (verified != X509_V_OK ? std::string("certificate not accepted: ") +
                                                                   X509_verify_cert_error_string(verified)
                                                             : library));
        }
        short revents = 0;
        const int ready =
            _wait(classification == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, k_handshake_timeout, revents);
        if (ready <= 0) _wait_failed(ready, "TLS handshake with " + m_peer);
    }
}

std::string CSmtp::_ssl_failure(const char* call, int classification) const {
    const unsigned long queued = ERR_peek_error();
    const int err = errno;
    const char* library = queued != 0 ? ERR_reason_error_string(queued) : nullptr;
    OVK_LOG("%s failed <%d: %s> <%d: %s>", call, classification,
            library != nullptr ? library : "no library error", err,
            ovkplatform::linux_process::errno_text(err).c_str());
    ERR_clear_error();
    if (library != nullptr) return library;
    if (classification == SSL_ERROR_SYSCALL && err != 0) return ovkplatform::linux_process::errno_text(err);
    return "TLS failure " + std::to_string(classification);
}

void CSmtp::SendData_SSL(SSL* ssl, const SmtpCommandEntry* row) {
    std::size_t position = 0;
    short wanted = POLLOUT;
    while (position < m_send_buf.size()) {
        short revents = 0;
        const int ready = _wait(wanted, row->send_timeout, revents);
        if (ready <= 0) _wait_failed(ready, "waiting for " + m_peer + " to take data");
        const std::size_t left = m_send_buf.size() - position;
        const int result = SSL_write(ssl, m_send_buf.data() + position,
                                     static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
        const int classification = SSL_get_error(ssl, result);
        if (classification == SSL_ERROR_NONE) {
            position += static_cast<std::size_t>(result);
            wanted = POLLOUT;
        } else if (classification == SSL_ERROR_WANT_READ) {
            wanted = POLLOUT | POLLIN;
        } else if (classification != SSL_ERROR_WANT_WRITE) {
            OVK_LOG("SSL_write from position %zu and left %zu len failed", position, left);
            throw ECSmtp::because(414,
                                  "TLS send to " + m_peer + ": " + _ssl_failure("SSL_write", classification));
        }
    }
    _trace_sent(row);
}

void CSmtp::ReceiveData_SSL(SSL* ssl, const SmtpCommandEntry* row) {
    std::string received;
    short wanted = POLLIN;
    for (;;) {
        short revents = 0;
        const int ready = _wait(wanted, row->recv_timeout, revents);
        if (ready <= 0) _wait_failed(ready, "waiting for a reply from " + m_peer);
        for (;;) {
            char piece[k_tls_piece];
            const int result = SSL_read(ssl, piece, sizeof piece);
            const int classification = SSL_get_error(ssl, result);
            if (classification == SSL_ERROR_NONE) {
                if (received.size() + static_cast<std::size_t>(result) > k_reply_limit) throw ECSmtp(408);
                received.append(piece, static_cast<std::size_t>(result));
                if (SSL_pending(ssl) > 0) continue;
            } else if (classification == SSL_ERROR_WANT_READ || classification == SSL_ERROR_WANT_WRITE) {
                wanted = classification == SSL_ERROR_WANT_WRITE ? POLLIN | POLLOUT : POLLIN;
                break;
            } else if (classification != SSL_ERROR_ZERO_RETURN) {
                OVK_LOG("SSL_read with offset '%zu' and recv_timeout '%d' seconds failed", received.size(),
                        row->recv_timeout);
                throw ECSmtp::because(
                    414, "TLS receive from " + m_peer + ": " + _ssl_failure("SSL_read", classification));
            }
            if (received.empty()) throw ECSmtp(400);
            m_recv_buf = received;
            return;
        }
    }
}

int CSmtp::ReadReply(const SmtpCommandEntry* row) {
    std::string collected;
    // Lines before start are whole and not final; no CR LF begins before searched.
    std::size_t start = 0;
    std::size_t searched = 0;
    for (;;) {
        ReceiveData(row);
        // A server that never ends its reply or its line must not take all our memory.
        if (collected.size() + m_recv_buf.size() > k_reply_max) throw ECSmtp(ECSmtp::reply_too_long);
        collected += m_recv_buf;
        for (std::size_t end; (end = collected.find("\r\n", searched)) != std::string::npos;
             start = searched = end + 2) {
            const std::size_t length = end + 2 - start;
            if (length > k_line_max) throw ECSmtp(ECSmtp::reply_too_long);
            const char* line = collected.data() + start;
            if (length < 5 || !std::all_of(line, line + 3, [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            if (length > 5 && line[3] != ' ') continue;
            const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
            m_recv_buf = collected.substr(0, k_reply_limit);
            _trace_reply(row);
            // After 354 the server takes the message, not commands; after 421 it closes; a server that
            // refused a login with 530 is not asked anything more.
            m_may_quit = code != 354 && code != 421 && code != 530;
            if (code != row->valid_reply_code) throw _refusal(row, code, collected.substr(0, end));
            return code;
        }
        // The tail has no CR LF, but its last byte may be the CR of one.
        if (collected.size() - start >= k_line_max) throw ECSmtp(ECSmtp::reply_too_long);
        searched = std::max(start, collected.size() - 1);
    }
}

void CSmtp::_send_command(int id) {
    const SmtpCommandEntry* row = FindSmtpCommand(id);
    SendData(row);
    ReadReply(row);
}

// Refused with the server's words; a login the server cannot check now is no wrong password.
ECSmtp CSmtp::_refusal(const SmtpCommandEntry* row, int code, const std::string& reply) const {
    const std::string words = refusal_words(_shown(row, reply));
    if (row->command == command_PASSWORD && code / 100 == 4) return ECSmtp(ECSmtp::login_deferred, words);
    return ECSmtp(row->error, words);
}

std::string CSmtp::_shown(const SmtpCommandEntry* row, const std::string& reply) const {
    if (!carries_credential(row->command)) return reply;
    // What went out: the line, its payload (after "AUTH PLAIN ") and the payload decoded, besides the
    // password itself and the login and password as LOGIN sends them.
    std::string payload = without_line_end(m_send_buf);
    if (payload.starts_with("AUTH PLAIN ")) payload.erase(0, 11);
    return without_secrets(reply, {m_password, base64_encode(m_password), base64_encode(m_login), payload,
                                   base64_decode(payload)});
}

void CSmtp::_send_bounded(int id) {
    m_deadline = std::chrono::steady_clock::now() + k_courtesy_bound;
    try {
        _send_command(id);
    } catch (const ECSmtp&) {
        m_deadline = std::chrono::steady_clock::time_point::max();
        throw;
    }
    m_deadline = std::chrono::steady_clock::time_point::max();
}

void CSmtp::SendQuit() {
    m_connected = false;
    m_send_buf = "QUIT\r\n";
    _send_bounded(command_QUIT);
}

void CSmtp::Disconnect() {
    try {
        if (m_connected) SendQuit();
    } catch (...) {
        _close_socket();
        throw;
    }
    _close_socket();
}

// The first failure is the one reported: QUIT goes only where the server would read it as a command, and
// its own failure is dropped.
void CSmtp::_close_after_failure() {
    if (!m_may_quit) m_connected = false;
    try {
        Disconnect();
    } catch (...) {
        // A courtesy that failed; the socket is closed all the same.
    }
}

// The debug log sees the dialogue only while the debugging marker exists, and never a credential or
// the message itself.
void CSmtp::_trace_sent(const SmtpCommandEntry* row) const {
    if (!debugging()) return;
    switch (row->command) {
        case command_DATABLOCK:
            OVK_LOG("smtp sent %zu bytes of the message", m_send_buf.size());
            return;
        case command_AUTHPLAIN:
            OVK_LOG("smtp sent: AUTH PLAIN ****");
            return;
        case command_USER:
        case command_PASSWORD:
        case command_DIGESTMD5:
            OVK_LOG("smtp sent: ****");
            return;
        default:
            OVK_LOG("smtp sent: %s", without_line_end(m_send_buf).c_str());
    }
}

void CSmtp::_trace_reply(const SmtpCommandEntry* row) const {
    if (debugging()) OVK_LOG("smtp reply: %s", without_line_end(_shown(row, m_recv_buf)).c_str());
}

// ---- session opening and login ----

bool CSmtp::ConnectServer(const std::string& server, unsigned short port, int security, bool authenticate) {
    try {
        _open_tcp(server, port);
        if (security != 3) m_security = security;
        if (m_security == 1 || m_security == 2) InitOpenSSL();
        if (m_security == 2) OpenSSLConnect();
        _open_session(authenticate);
        return true;
    } catch (const ECSmtp&) {
        _close_after_failure();
        throw;
    }
}

void CSmtp::_open_session(bool authenticate) {
    ReadReply(FindSmtpCommand(command_INIT));
    SendEhlo();
    // A server reached in the clear that offers STARTTLS is always asked for it.
    if (m_security == 1 || (m_security == 0 && m_ssl == nullptr && HasKeyword(m_recv_buf, "STARTTLS"))) {
        InitOpenSSL();
        SendStartTls();
        SendEhlo();
    }
    if (!authenticate || !HasKeyword(m_recv_buf, "AUTH")) return;
    if (m_login.empty()) throw ECSmtp(204);
    if (m_password.empty()) throw ECSmtp(205);
    if (m_ssl == nullptr) {
        OVK_LOG("'%s:%u' offers no STARTTLS; no credentials are sent in the clear", m_server.c_str(), m_port);
        throw ECSmtp(416);
    }
    _login();
}

void CSmtp::SendEhlo() {
    m_send_buf = "EHLO " + m_local_host + "\r\n";
    _send_command(command_EHLO);
    m_connected = true;
}

void CSmtp::SendStartTls() {
    if (!HasKeyword(m_recv_buf, "STARTTLS")) throw ECSmtp(416);
    m_send_buf = "STARTTLS\r\n";
    _send_command(command_STARTTLS);
    OpenSSLConnect();
}

void CSmtp::_login() {
    const std::string offer = m_recv_buf;
    if (HasKeyword(offer, "LOGIN")) return _login_login();
    if (HasKeyword(offer, "PLAIN")) return _login_plain();
    if (HasKeyword(offer, "CRAM-MD5")) return _login_cram_md5();
    if (HasKeyword(offer, "DIGEST-MD5")) return _login_digest_md5();
    throw ECSmtp::because(417, "it offers " + offered_mechanisms(offer));
}

void CSmtp::_refuse_challenge(const ECSmtp& failure) {
    m_send_buf = "*\r\n";
    try {
        _send_bounded(command_PASSWORD);
    } catch (const ECSmtp&) {
        // The server's 501 to the cancel, or its silence: the failure to report is the client's own.
    }
    throw failure;
}

void CSmtp::_login_login() {
    m_send_buf = "AUTH LOGIN\r\n";
    _send_command(command_AUTHLOGIN);
    m_send_buf = base64_encode(m_login) + "\r\n";
    _send_command(command_USER);
    m_send_buf = base64_encode(m_password) + "\r\n";
    _send_command(command_PASSWORD);
}

void CSmtp::_login_plain() {
    m_send_buf = "AUTH PLAIN " + base64_encode(smtp_auth::plain(m_login, m_password)) + "\r\n";
    _send_command(command_AUTHPLAIN);
}

void CSmtp::_login_cram_md5() {
    m_send_buf = "AUTH CRAM-MD5\r\n";
    _send_command(command_AUTHCRAMMD5);
    const std::optional<std::string> challenge = challenge_of(m_recv_buf);
    if (!challenge) _refuse_challenge(ECSmtp(ECSmtp::invalid_challenge));
    m_send_buf = base64_encode(smtp_auth::cram_md5(m_login, m_password, *challenge)) + "\r\n";
    _send_command(command_PASSWORD);
}

void CSmtp::_login_digest_md5() {
    m_send_buf = "AUTH DIGEST-MD5\r\n";
    _send_command(command_AUTHDIGESTMD5);
    const std::optional<std::string> challenge = challenge_of(m_recv_buf);
    if (!challenge) _refuse_challenge(ECSmtp(ECSmtp::invalid_challenge));
    smtp_auth::digest_input in{m_login, m_password, "", "", "", "00000001", "auth", ""};
    if (!smtp_auth::parse_challenge(*challenge, in.nonce, in.realm)) _refuse_challenge(ECSmtp(207));
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) _refuse_challenge(ECSmtp(206));
    in.cnonce = base64_encode(random, sizeof random);
    // The server's address as connected, of either family.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(m_socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        _refuse_challenge(ECSmtp(208));
    const void* address =
        peer.ss_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr);
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(peer.ss_family, address, text, sizeof text) == nullptr) _refuse_challenge(ECSmtp(208));
    in.uri = std::string("smtp/") + text;
    m_send_buf = base64_encode(smtp_auth::digest_reply(in)) + "\r\n";
    _send_command(command_DIGESTMD5);
    // The server proves it knows the password too.
    const std::optional<std::string> proof = challenge_of(m_recv_buf);
    if (!proof || smtp_auth::rspauth_of(*proof) != smtp_auth::digest_value(in, ":")) {
        OVK_LOG("'%s:%u' answered the digest without a valid rspauth", m_server.c_str(), m_port);
        _refuse_challenge(ECSmtp(ECSmtp::proof_rejected));
    }
    m_send_buf = "\r\n";
    _send_command(command_PASSWORD);
}

// ---- the mail transaction ----

void CSmtp::SendMail() {
    const auto accepted = m_accepted_hosts.find(m_server);
    if (accepted == m_accepted_hosts.end()) throw ECSmtp(900);
    _check_header_texts();
    if (m_socket < 0) ConnectServer(m_server, m_port, m_security, m_authenticate);
    try {
        _check_attachments();
        if (m_mail_from.empty()) throw ECSmtp(201);
        m_send_buf = "MAIL FROM:<" + m_mail_from + ">\r\n";
        _send_command(command_MAILFROM);
        if (m_recipients.empty()) throw ECSmtp(203);
        for (const std::string& recipient : m_recipients) {
            m_send_buf = "RCPT TO:<" + recipient + ">\r\n";
            _send_command(command_RCPTTO);
        }
        m_send_buf = "DATA\r\n";
        _send_command(command_DATA);
        _send_message();
        // Every block ended its last line: the dot line follows at once.
        m_send_buf = ".\r\n";
        _send_command(command_DATAEND);
    } catch (const ECSmtp&) {
        _close_after_failure();
        throw;
    }
}

// No caller text may carry a line break or another control character into a header or a command.
void CSmtp::_check_header_texts() const {
    std::vector<const std::string*> texts = {&m_mail_from, &m_sender_name, &m_reply_to, &m_subject, &m_login};
    for (const std::string& recipient : m_recipients) texts.push_back(&recipient);
    for (const std::string* text : texts) {
        if (smtp_mime::has_control(*text)) throw ECSmtp(ECSmtp::invalid_header_text);
    }
}

void CSmtp::_check_attachments() {
    const std::uint64_t limit = m_accepted_hosts.at(m_server);
    std::uint64_t total = 0;
    for (const std::string& path : m_attachments) {
        total += attachment_file(path).size();
        if (total / 1048576 > limit) throw ECSmtp(405);
    }
}

void CSmtp::_send_message() {
    const SmtpCommandEntry* block = FindSmtpCommand(command_DATABLOCK);
    m_boundary = new_boundary();
    m_attachment_bytes = 0;
    BuildHeader(m_send_buf);
    SendData(block);
    // The body lines make one text, which arrives as written, with its last line end or without one.
    std::string text = m_message_lines.empty() ? " " : "";
    for (std::size_t i = 0; i < m_message_lines.size(); ++i)
        text += (i > 0 ? "\r\n" : "") + m_message_lines[i];
    m_send_buf = smtp_mime::stuff_dots(smtp_mime::quoted_printable_text(text));
    SendData(block);
    for (const std::string& path : m_attachments) _send_attachment(path);
    if (m_attachments.empty()) return;
    m_send_buf = std::string("\r\n--") + m_boundary + "--\r\n";
    SendData(block);
}

void CSmtp::BuildHeader(std::string& buffer) {
    const std::time_t now = std::time(nullptr);
    if (now <= 0) throw ECSmtp(409);
    if (m_recipients.empty()) throw ECSmtp(203);
    std::string to;
    for (const std::string& recipient : m_recipients) to += (to.empty() ? "<" : ", <") + recipient + ">";
    if (m_mail_from.empty()) throw ECSmtp(201);
    std::string from;
    if (!m_sender_name.empty()) from = smtp_mime::display_name(m_sender_name) + " ";
    from += "<" + m_mail_from + ">";
    buffer = "Date: " + smtp_mime::date(now) + "\r\n";
    buffer += smtp_mime::header("From", from);
    if (!m_reply_to.empty()) buffer += smtp_mime::header("Reply-To", smtp_mime::encoded_words(m_reply_to));
    buffer += "X-Priority: 3 (Normal)\r\n";
    buffer += smtp_mime::header("To", to);
    buffer += smtp_mime::header("Subject", smtp_mime::encoded_words(m_subject));
    buffer += "MIME-Version: 1.0\r\n";
    if (!m_attachments.empty()) {
        buffer += std::string("Content-Type: multipart/mixed; boundary=\"") + m_boundary + "\"\r\n\r\n";
        buffer += std::string("--") + m_boundary + "\r\n";
    }
    buffer += "Content-type: text/plain; charset=\"" + m_charset + "\"\r\n";
    buffer += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    buffer = smtp_mime::stuff_dots(buffer);
}

void CSmtp::_send_attachment(const std::string& path) {
    const SmtpCommandEntry* block = FindSmtpCommand(command_DATABLOCK);
    const std::string encoded = "=?UTF-8?B?" + base64_encode(smtp_mime::base_name(path)) + "?=";
    // The delimiter brings its own line end (RFC 2046): the part before it keeps all of its own.
    m_send_buf = std::string("\r\n--") + m_boundary + "\r\n";
    m_send_buf += "Content-Type: application/x-msdownload; name=\"" + encoded + "\"\r\n";
    m_send_buf += "Content-Transfer-Encoding: base64\r\n";
    m_send_buf += "Content-Disposition: attachment; filename=\"" + encoded + "\"\r\n\r\n";
    SendData(block);
    attachment_file file(path);
    m_send_buf.clear();
    // To the end of the file, whatever its size said: files grow while we send, and /proc files say 0.
    // What goes out still counts against the server's limit.
    const std::uint64_t limit = m_accepted_hosts.at(m_server);
    std::vector<unsigned char> bytes(k_attachment_read);
    for (;;) {
        const std::size_t got = file.read(bytes.data(), bytes.size());
        m_attachment_bytes += got;
        if (m_attachment_bytes / 1048576 > limit) throw ECSmtp(405);
        for (std::size_t at = 0; at < got; at += k_attachment_line) {
            m_send_buf += base64_encode(bytes.data() + at, std::min(k_attachment_line, got - at)) + "\r\n";
        }
        const bool end = got < bytes.size();
        if (m_send_buf.size() >= k_block_size || (end && !m_send_buf.empty())) {
            SendData(block);
            m_send_buf.clear();
        }
        if (end) return;
    }
}

}  // namespace ovkproduct
