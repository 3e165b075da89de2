// The plain TCP transport: raw sends and receives, each guarded by its time-out.
#include "ovkntptcp/ovkntptcp.h"

#include <exception>
#include <new>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "ovkdbglog/ovkdbglog.h"
#include "ovksocktcp/ovksocktcp.h"

namespace ovkcppnet {

ovkntp* ovkntptcp_create(std::uint32_t iocp_size) {
    try {
        return new (std::nothrow) ovkntptcp(iocp_size);
    } catch (const std::exception&) {
        return nullptr;
    }
}

ovkntptcp::ovkntptcp(std::uint32_t iocp_size) : ovkntp(iocp_size) {}

ovkntptcp::~ovkntptcp() { stop(); }

std::shared_ptr<ovksock> ovkntptcp::_make_sock(boost::asio::io_context& ioc, int, int) {
    try {
        return std::make_shared<ovksocktcp>(ioc);
    } catch (const std::exception&) {
        OVK_LOG("new(nothrow) ovksocktcp failed");
        return nullptr;
    }
}

int ovkntptcp::async_accept(std::uint32_t, std::uint32_t) {
    OVK_LOG("unsupport the method");
    return -1;
}

int ovkntptcp::async_send(ovksession* session, const unsigned char* buf, std::uint32_t bufsize,
                          std::uint32_t buflen, std::uint32_t timeout) {
    if (buf == nullptr && buflen != 0) {
        OVK_LOG("invalid parameter[buf is NULL and buflen is %u]", buflen);
        return -1;
    }
    if (bufsize < buflen) {
        OVK_LOG("invalid parameter[bufsize '%u' is less than buflen '%u']", bufsize, buflen);
        return -1;
    }
    auto sock = std::static_pointer_cast<ovksocktcp>(session->sock_ptr());
    if (!sock) {
        OVK_LOG("invalid parameter[session %p has no socket]", static_cast<void*>(session));
        return -1;
    }
    std::uint64_t stamp = 0;
    if (_take_flag(session, naNetworkActionWithSend, stamp) != 0) return -1;
    session->send_timeout = timeout;
    return _launch(session, sock, naNetworkActionWithSend, stamp, timeout, buflen, true,
                   [this, session, sock, buf, buflen, stamp](bool cancelled) {
                       auto done = guard([this, session, sock, stamp](const boost::system::error_code& ec,
                                                                      std::size_t) {
                           _sended(session, sock.get(), stamp, ec);
                       });
                       if (cancelled) return done(aborted_ec, 0);
                       boost::asio::async_write(*sock->tcp(), boost::asio::buffer(buf, buflen), std::move(done));
                   });
}

void ovkntptcp::_sended(ovksession* session, ovksocktcp* sock, std::uint64_t stamp,
                        const boost::system::error_code& ec) {
    _give_flag(session, sock, naNetworkActionWithSend, stamp);
    if (ec) {
        OVK_LOG("async_write failed with <%d: %s>", ec.value(), ec.message().c_str());
        _fail_operation(session, sock, ec);
        OVK_LOG_FAILED_WITH_SESSION(session);
    }
    _post_event(session, naNetworkActionWithSend);
}

namespace {

// The length reset of a receive that does not continue a message.
void _reset_recv_lengths(ovksession* session) {
    session->recv_eof = false;
    if (session->is_recving_more) return;
    if (session->recving_data_mark == 1) {
        session->recv_headlen = 0;
    } else if (session->recving_data_mark == 2) {
        session->recv_bodylen = 0;
    } else {
        session->recv_headlen = 0;
        session->recv_bodylen = 0;
    }
}

}  // namespace

int ovkntptcp::async_recv(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t recvlen,
                          std::uint32_t timeout) {
    if (buf == nullptr) {
        OVK_LOG("invalid parameter[buf is NULL]");
        return -1;
    }
    if (bufsize < recvlen) {
        OVK_LOG("invalid parameter[bufsize '%u' less than recvlen '%u']", bufsize, recvlen);
        return -1;
    }
    auto sock = std::static_pointer_cast<ovksocktcp>(session->sock_ptr());
    if (!sock) {
        OVK_LOG("invalid parameter[session %p has no socket]", static_cast<void*>(session));
        return -1;
    }
    std::uint64_t stamp = 0;
    if (_take_flag(session, naNetworkActionWithReceive, stamp) != 0) return -1;
    _reset_recv_lengths(session);
    session->recv_timeout = timeout;
    return _launch(session, sock, naNetworkActionWithReceive, stamp, timeout, recvlen, true,
                   [this, session, sock, buf, recvlen, stamp](bool cancelled) {
                       auto done = guard([this, session, sock, stamp](const boost::system::error_code& ec,
                                                                      std::size_t n) {
                           _received(session, sock.get(), stamp, n, ec);
                       });
                       if (cancelled) return done(aborted_ec, 0);
                       boost::asio::async_read(*sock->tcp(), boost::asio::buffer(buf, recvlen), std::move(done));
                   });
}

int ovkntptcp::async_recv_some(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t minlen,
                               std::uint32_t timeout) {
    if (buf == nullptr) {
        OVK_LOG("invalid parameter[buf is NULL]");
        return -1;
    }
    if (minlen > bufsize) {
        OVK_LOG("invalid parameter[minlen '%u' greater than bufsize '%u'", minlen, bufsize);
        return -1;
    }
    auto sock = std::static_pointer_cast<ovksocktcp>(session->sock_ptr());
    if (!sock) {
        OVK_LOG("invalid parameter[session %p has no socket]", static_cast<void*>(session));
        return -1;
    }
    std::uint64_t stamp = 0;
    if (_take_flag(session, naNetworkActionWithReceive, stamp) != 0) return -1;
    _reset_recv_lengths(session);
    session->recv_timeout = timeout;
    return _launch(session, sock, naNetworkActionWithReceive, stamp, timeout, minlen, true,
                   [this, session, sock, buf, bufsize, minlen, stamp](bool cancelled) {
                       auto done = guard([this, session, sock, stamp](const boost::system::error_code& ec,
                                                                      std::size_t n) {
                           _received(session, sock.get(), stamp, n, ec);
                       });
                       if (cancelled) return done(aborted_ec, 0);
                       if (minlen <= 1 && bufsize > 0) {
                           // One read of whatever has arrived: the relay's common case.
                           sock->tcp()->async_read_some(boost::asio::buffer(buf, bufsize), std::move(done));
                       } else {
                           boost::asio::async_read(*sock->tcp(), boost::asio::buffer(buf, bufsize),
                                                   boost::asio::transfer_at_least(minlen), std::move(done));
                       }
                   });
}

void ovkntptcp::_received(ovksession* session, ovksocktcp* sock, std::uint64_t stamp, std::size_t received,
                          const boost::system::error_code& ec) {
    _give_flag(session, sock, naNetworkActionWithReceive, stamp);
    const bool eof_delivered = ec == boost::asio::error::eof && session->deliver_eof;
    if (!ec || eof_delivered) {
        std::uint32_t& length = session->recving_data_mark == 2 ? session->recv_bodylen : session->recv_headlen;
        if (session->is_recving_more) {
            length += static_cast<std::uint32_t>(received);
            session->is_recving_more = false;
        } else {
            length = static_cast<std::uint32_t>(received);
        }
        if (eof_delivered) session->recv_eof = true;
    } else {
        OVK_LOG("async_receive failed with <%d: %s>", ec.value(), ec.message().c_str());
        _fail_operation(session, sock, ec);
        OVK_LOG_FAILED_WITH_SESSION(session);
    }
    _post_event(session, naNetworkActionWithReceive);
}

int ovkntptcp::async_detect_ssl(ovksession*, std::uint32_t) {
    OVK_LOG("unsupport now");
    return -1;
}

int ovkntptcp::async_handshake(ovksession*, std::uint32_t) {
    OVK_LOG("unsupport now");
    return -1;
}

}  // namespace ovkcppnet
