// The time-out callbacks shared by the transports: a time-out that wins the race against its operation
// marks the session with error 10060 and a text naming the operation, and cancels the socket.
#pragma once

#include <cstdint>

namespace ovkcppnet {

class ovkntp;
class ovksession;
class ovksock;

// Each runs on the socket's own I/O thread; it acts only when it changes the action's flag from stamp to 0.
void _connect_timeout(ovkntp* ntp, ovksession* session, ovksock* sock, std::uint64_t stamp,
                      std::uint32_t seconds);
void _send_timeout(ovkntp* ntp, ovksession* session, ovksock* sock, std::uint64_t stamp,
                   std::uint32_t seconds, std::uint32_t bytes);
void _recv_timeout(ovkntp* ntp, ovksession* session, ovksock* sock, std::uint64_t stamp,
                   std::uint32_t seconds, std::uint32_t bytes);
void _handshake_timeout(ovkntp* ntp, ovksession* session, ovksock* sock, std::uint64_t stamp,
                        std::uint32_t seconds);
void _detect_ssl_timeout(ovkntp* ntp, ovksession* session, ovksock* sock, std::uint64_t stamp,
                         std::uint32_t seconds);

}  // namespace ovkcppnet
