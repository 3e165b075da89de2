// The time-out callbacks shared by the transports.
#include "ovkntp/ovktimeout.h"

#include <string>

#include "ovkntp/ovkntp.h"
#include "ovksession/ovksession.h"
#include "ovksocktcp/ovksock.h"
#include "ovkstring/ovkstring.h"

namespace ovkcppnet {

namespace {

// The common winning path: error 10060 with its text unless an error is already set, then cancel.
void _timed_out(ovksession* session, ovksock* sock, const std::string& text) {
    // The error goes in before the socket is cancelled, so it is already recorded when the
    // cancelled operation completes on this same thread.
    session->set_error(ovksession::timeout_errcode, text);
    sock->_abort_after_timeout();
}

}  // namespace

void _connect_timeout(ovkntp*, ovksession* session, ovksock* sock, std::uint64_t stamp,
                      std::uint32_t seconds) {
    // A false result means the flag no longer holds this stamp, because the connect finished first
    // or a later connect holds it; the session and socket are then left untouched.
    if (!session->test_set_async_flag(naNetworkActionWithConnect, stamp, 0)) return;
    std::string text;
    // With seconds 30 the text reads "connect timeout with '30' seconds"; %u matches the 32-bit
    // unsigned argument.
    ovkcppbase::ovkstring::format(text, "connect timeout with '%u' seconds", seconds);
    // Named with its target, as a refused connect is.
    _timed_out(session, sock, ovkntp::connect_failure(*sock, text));
}

void _send_timeout(ovkntp*, ovksession* session, ovksock* sock, std::uint64_t stamp, std::uint32_t seconds,
                   std::uint32_t bytes) {
    // Loses the race, as the connect does, once the send's completion has taken the flag or
    // another send holds it.
    if (!session->test_set_async_flag(naNetworkActionWithSend, stamp, 0)) return;
    std::string text;
    // Bytes come before seconds: 512 bytes and 10 seconds give "send '512' bytes timeout with '10'
    // seconds".
    ovkcppbase::ovkstring::format(text, "send '%u' bytes timeout with '%u' seconds", bytes, seconds);
    _timed_out(session, sock, text);
}

void _recv_timeout(ovkntp*, ovksession* session, ovksock* sock, std::uint64_t stamp, std::uint32_t seconds,
                   std::uint32_t bytes) {
    // The receive flag is claimed under this stamp only, so a time-out left over from an earlier
    // receive does nothing.
    if (!session->test_set_async_flag(naNetworkActionWithReceive, stamp, 0)) return;
    std::string text;
    // The text leads with the byte count of the read, then the seconds.
    ovkcppbase::ovkstring::format(text, "recv '%u' bytes timeout with '%u' seconds", bytes, seconds);
    _timed_out(session, sock, text);
}

void _handshake_timeout(ovkntp*, ovksession* session, ovksock* sock, std::uint64_t stamp,
                        std::uint32_t seconds) {
    // Only a handshake still pending under this stamp is failed.
    if (!session->test_set_async_flag(naNetworkActionWithHandshake, stamp, 0)) return;
    std::string text;
    ovkcppbase::ovkstring::format(text, "handshake timeout with '%u' seconds", seconds);
    _timed_out(session, sock, text);
}

void _detect_ssl_timeout(ovkntp*, ovksession* session, ovksock* sock, std::uint64_t stamp,
                         std::uint32_t seconds) {
    // Only a TLS detection still pending under this stamp is failed.
    if (!session->test_set_async_flag(naNetworkActionWithDetectSsl, stamp, 0)) return;
    std::string text;
    ovkcppbase::ovkstring::format(text, "async detect ssl timeout with '%u' seconds", seconds);
    _timed_out(session, sock, text);
}

}  // namespace ovkcppnet
