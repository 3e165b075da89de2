// The plain TCP transport: listeners, accepts with their connection limit, outgoing connects with an
// asynchronous name resolution, and raw sends and receives, each guarded by its time-out.
#include "ovkntptcp/ovkntptcp.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <future>
#include <new>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "ovkdbglog/ovkdbglog.h"
#include "ovksocktcp/ovksocktcp.h"

namespace ovkcppnet {

namespace {

// Errors that end a connection abortively; the peer's orderly end and our own cancel do not.
bool _is_hard_error(const boost::system::error_code& ec) {
    return ec && ec != boost::asio::error::eof && ec != boost::asio::error::operation_aborted;
}

// Accept failures for want of descriptors or memory: retrying at once would only spin.
bool _is_starved(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    const int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

const boost::system::error_code aborted_ec = boost::asio::error::operation_aborted;

}  // namespace

ovkntp* ovkntptcp_create(std::uint32_t iocp_size) {
    try {
        return new (std::nothrow) ovkntptcp(iocp_size);
    } catch (const std::exception&) {
        return nullptr;
    }
}

ovkntptcp::ovkntptcp(std::uint32_t iocp_size) : ovkntp(iocp_size) {}

ovkntptcp::~ovkntptcp() { stop(); }

int ovkntptcp::listen(const std::vector<std::string>& ipaddrs, const std::vector<std::uint16_t>& ports,
                      int addrmode) {
    if (addrmode == 1) {
        if (ipaddrs.size() != ports.size()) {
            OVK_LOG("ipaddr size '%u' is not equal to port size '%u'", static_cast<unsigned>(ipaddrs.size()),
                    static_cast<unsigned>(ports.size()));
            return -1;
        }
        for (std::size_t i = 0; i < ipaddrs.size(); ++i) {
            if (listen(ipaddrs[i], ports[i]) != 0) {
                OVK_LOG("this->listen failed");
                return -1;
            }
        }
        return 0;
    }
    for (const auto& ipaddr : ipaddrs) {
        for (const auto port : ports) {
            if (listen(ipaddr, port) != 0) {
                OVK_LOG("this->listen failed");
                return -1;
            }
        }
    }
    return 0;
}

int ovkntptcp::listen(const std::string& ipaddr, std::uint16_t port) {
    try {
        char port_text[32];
        std::snprintf(port_text, sizeof(port_text), "%d", static_cast<int>(port));
        boost::asio::ip::tcp::resolver resolver(_next_context());
        boost::system::error_code ec;
        const auto results = resolver.resolve(ipaddr, port_text, boost::asio::ip::tcp::resolver::address_configured, ec);
        if (ec || results.empty()) {
            if (!ec) ec = boost::asio::error::host_not_found;
            OVK_LOG("boost::asio::ip::tcp::resolver.resolve '%s:%d' failed <%d: %s>", ipaddr.c_str(),
                    static_cast<int>(port), ec.value(), ec.message().c_str());
            return -1;
        }
        const boost::asio::ip::tcp::endpoint ep = results.begin()->endpoint();
        std::unique_ptr<acceptor> acc(new (std::nothrow) acceptor(_next_context()));
        if (!acc) {
            OVK_LOG("new(nothrow) boost::asio::ip::tcp::acceptor failed");
            return -1;
        }
        acceptor* a = acc.get();
        m_acceptors.push_back(std::move(acc));
        a->open(ep.protocol(), ec);
        if (ec) {
            OVK_LOG("acceptor->open failed <%d: %s>", ec.value(), ec.message().c_str());
            return -1;
        }
        // Address reuse lets a restarted service bind while old connections linger; no SO_REUSEPORT, so
        // two listeners never share a port.
        a->set_option(boost::asio::socket_base::reuse_address(true), ec);
        if (ec) {
            OVK_LOG("acceptor->set_option failed <%d: %s>", ec.value(), ec.message().c_str());
            return -1;
        }
        a->bind(ep, ec);
        if (ec) {
            OVK_LOG("acceptor->bind '%s:%d' failed <%d: %s>", ipaddr.c_str(), static_cast<int>(port), ec.value(),
                    ec.message().c_str());
            return -1;
        }
        a->listen(boost::asio::socket_base::max_listen_connections, ec);
        if (ec) {
            OVK_LOG("acceptor->listen failed <%d: %s>", ec.value(), ec.message().c_str());
            return -1;
        }
        m_listen_ports.push_back(a->local_endpoint(ec).port());
        return 0;
    } catch (const std::exception& e) {
        OVK_LOG("listen '%s:%d' failed, exception <%s>", ipaddr.c_str(), static_cast<int>(port), e.what());
        return -1;
    }
}

boost::asio::io_context& ovkntptcp::_next_context() { return iocp().get_io_context(); }

int ovkntptcp::async_accept() {
    for (auto& acc : m_acceptors) {
        if (_async_accept(acc.get()) != 0) {
            OVK_LOG("this->_get_session failed");
            return -1;
        }
    }
    return 0;
}

int ovkntptcp::_async_accept(acceptor* acc) {
    if (!m_running.load()) return 0;
    ovksession* session = _get_session(nrNetworkRoleWithServer);
    if (session == nullptr) {
        OVK_LOG("this->_get_session failed");
        return -1;
    }
    try {
        session->set_close_callback(close_callback());
        session->async_count.fetch_add(1);
        std::shared_ptr<ovksock> sock = session->sock_ptr();
        acc->async_accept(*sock->tcp(), [this, acc, session, sock](const boost::system::error_code& ec) {
            _accepted(acc, session, ec);
        });
        return 0;
    } catch (const std::exception& e) {
        OVK_LOG("acceptor->async_accept failed, exception <%s>", e.what());
        session->async_count.fetch_sub(1);
        recycle_session(session);
        return -1;
    }
}

void ovkntptcp::_accepted(acceptor* acc, ovksession* session, const boost::system::error_code& ec) {
    if (!m_running.load()) return;
    if (_is_starved(ec)) {
        _accept_backoff(acc);
    } else {
        if (!ec) m_accept_backoff_ms.store(0);
        _accepted_wait(acc);
    }
    bool failed = false;
    ovksock* sock = session->sock();
    if (ec) {
        OVK_LOG("async_accept for session '%p' failed <%d: %s>", static_cast<void*>(session), ec.value(),
                ec.message().c_str());
        failed = true;
    } else if (sock->init_local_endpoint() != 0) {
        OVK_LOG("session->sock()->init_local_endpoint failed");
        failed = true;
    } else if (sock->init_remote_endpoint() != 0) {
        OVK_LOG("session->sock()->init_remote_endpoint failed");
        failed = true;
    } else {
        // Relayed bytes go out as they come: no Nagle delay. Sockets are not given a zero linger: a normal
        // close delivers what was sent and ends with FIN.
        boost::system::error_code oec;
        sock->tcp()->set_option(boost::asio::ip::tcp::no_delay(true), oec);
        if (oec) {
            OVK_LOG("session->sock()->tcp()->set_option for 'boost::asio::ip::tcp::no_delay' failed <%d: %s>",
                    oec.value(), oec.message().c_str());
            failed = true;
        }
    }
    if (failed) {
        OVK_LOG_FAILED();
        session->async_count.fetch_sub(1);
        session->fail();
        recycle_session(session);
        return;
    }
    session->start_time = steady_now_ns();
    _post_event(session, naNetworkActionWithAccept);
}

void ovkntptcp::_accepted_wait(acceptor* acc) {
    if (!m_running.load()) return;
    try {
        if (m_connections[nrNetworkRoleWithServer].load() > max_connections) {
            auto timer = std::make_shared<boost::asio::steady_timer>(acc->get_executor());
            timer->expires_after(std::chrono::seconds(3));
            timer->async_wait([this, acc, timer](const boost::system::error_code&) { _accepted_wait(acc); });
            return;
        }
    } catch (const std::exception& e) {
        OVK_LOG("timer.expires_from_now failed, exception <%s>", e.what());
        OVK_LOG_FAILED();
        return;
    }
    if (_async_accept(acc) != 0) {
        OVK_LOG("this->_async_accept failed");
        OVK_LOG_FAILED();
        _accept_backoff(acc);
    }
}

void ovkntptcp::_accept_backoff(acceptor* acc) {
    std::uint32_t ms = m_accept_backoff_ms.load();
    ms = ms == 0 ? 10 : std::min<std::uint32_t>(ms * 2, 1000);
    m_accept_backoff_ms.store(ms);
    OVK_LOG("accepting paused for %u ms", ms);
    try {
        auto timer = std::make_shared<boost::asio::steady_timer>(acc->get_executor());
        timer->expires_after(std::chrono::milliseconds(ms));
        timer->async_wait([this, acc, timer](const boost::system::error_code&) { _accepted_wait(acc); });
    } catch (const std::exception& e) {
        OVK_LOG("timer.expires_from_now failed, exception <%s>", e.what());
        OVK_LOG_FAILED();
    }
}

ovksession* ovkntptcp::_get_session(int role) {
    std::shared_ptr<ovksocktcp> sock;
    try {
        sock = std::make_shared<ovksocktcp>(iocp().get_io_context());
    } catch (const std::exception&) {
        OVK_LOG("new(nothrow) ovksocktcp failed");
        return nullptr;
    }
    ovksession* session = take_session();
    if (session != nullptr) {
        session->reset(false);
    } else {
        session = new (std::nothrow) ovksession;
        if (session == nullptr) {
            OVK_LOG("new(nothrow) ovksession failed");
            return nullptr;
        }
        session->max_bufsize = send_bufsize;
        if (session->init_send_buf(recv_bufsize) != 0) {
            OVK_LOG("session->init_send_buf failed");
            delete session;
            return nullptr;
        }
        if (session->init_recv_buf(recv_bufsize) != 0) {
            OVK_LOG("session->init_recv_buf failed");
            delete session;
            return nullptr;
        }
        session->set_md(m_md);
        try {
            add_session(session);
        } catch (const std::exception&) {
            OVK_LOG("new(nothrow) ovksession failed");
            delete session;
            return nullptr;
        }
    }
    session->nr = role;
    sock->bind(session, this);
    session->set_sock(sock);
    m_connections[role].fetch_add(1);
    return session;
}

ovksession* ovkntptcp::async_connect(const std::string& bsid, const std::string& target, const std::string& ipaddr,
                                     std::uint16_t port, int, std::uint32_t index, std::uint64_t value,
                                     std::uint64_t value1, ovksession* psession, bool pclosec, bool,
                                     session_callback connected, session_callback closed, std::uint32_t timeout) {
    if (pclosec && psession == nullptr) {
        OVK_LOG("invalid parameter[pclosec is true and psession is NULL");
        return nullptr;
    }
    if (index >= ovksession::user_value_count) {
        OVK_LOG("invalid parameter[index '%u' is not less than '%u']", index, ovksession::user_value_count);
        return nullptr;
    }
    if (!m_running.load()) {
        OVK_LOG("the transport is stopping");
        return nullptr;
    }
    ovksession* session = _get_session(nrNetworkRoleWithClient);
    if (session == nullptr) {
        OVK_LOG("this->_get_session failed");
        return nullptr;
    }
    std::uint64_t stamp = 0;
    bool counted = false;
    try {
        auto sock = std::static_pointer_cast<ovksocktcp>(session->sock_ptr());
        session->bsid = bsid;
        session->request_target = target;
        if (value1 != 0) session->user_values[1].store(value1);
        if (index > 15) session->user_values[index].store(value);
        const bool has_connected = static_cast<bool>(connected);
        const bool has_closed = static_cast<bool>(closed);
        session->set_connected_callback(std::move(connected));
        session->set_close_callback(std::move(closed));
        sock->remote_ipaddr = ipaddr;
        sock->remote_port.store(port);
        session->parent_session = psession;
        session->pclosec = pclosec;
        session->connect_timeout = timeout;
        session->start_time = steady_now_ns();
        if (_take_flag(session, naNetworkActionWithConnect, stamp) != 0) {
            recycle_session(session);
            return nullptr;
        }
        if (psession != nullptr) {
            psession->child_session().push_back(session);
            if (pclosec) psession->child_session_count.fetch_add(1);
            if (has_connected) psession->async_count.fetch_add(1);
            if (has_closed) psession->async_count.fetch_add(1);
        }
        session->inc_na_seq();
        session->async_count.fetch_add(1);
        counted = true;
        boost::asio::post(sock->io_context(), [this, session, sock, stamp, ipaddr, port, timeout] {
            _start_connect(session, sock, stamp, ipaddr, port, timeout);
        });
        return session;
    } catch (const std::exception& e) {
        // Only an allocation can fail here; the connect never started, so nothing else follows.
        OVK_LOG("async_connect '%s:%d' failed, exception <%s>", ipaddr.c_str(), static_cast<int>(port), e.what());
        if (counted) {
            // The parent keeps the link; the session closes through its connect event like a failed connect.
            session->set_error(-1, e.what());
            session->test_set_async_flag(naNetworkActionWithConnect, stamp, 0);
            _post_event(session, naNetworkActionWithConnect);
            return session;
        }
        recycle_session(session);
        return nullptr;
    }
}

void ovkntptcp::_start_connect(ovksession* session, const std::shared_ptr<ovksocktcp>& sock, std::uint64_t stamp,
                               const std::string& ipaddr, std::uint16_t port, std::uint32_t timeout) {
    try {
        if (sock->cancelled()) {
            _connected(session, sock.get(), stamp, aborted_ec);
            return;
        }
        // One deadline for the whole connect: the resolution and every address tried.
        sock->_arm(naNetworkActionWithConnect, stamp, timeout, 0);
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(ipaddr, ec);
        if (!ec) {
            auto endpoints = std::make_shared<endpoint_list>();
            endpoints->emplace_back(address, port);
            _connect_next(session, sock, stamp, std::move(endpoints), 0);
            return;
        }
        // A name: resolved on the resolver's own thread, so no worker and no I/O thread waits for it.
        char port_text[32];
        std::snprintf(port_text, sizeof(port_text), "%d", static_cast<int>(port));
        auto resolver = std::make_shared<boost::asio::ip::tcp::resolver>(sock->io_context());
        ovksocktcp* raw = sock.get();
        sock->m_resolve_abort = [this, session, raw, stamp] { _connected(session, raw, stamp, aborted_ec); };
        resolver->async_resolve(
            ipaddr, port_text, boost::asio::ip::tcp::resolver::address_configured,
            [this, session, sock, stamp, resolver, ipaddr, port](
                const boost::system::error_code& rec, const boost::asio::ip::tcp::resolver::results_type& results) {
                // The time-out or a cancel has ended this connect already.
                if (session->async_flag(naNetworkActionWithConnect) != stamp) return;
                sock->m_resolve_abort = nullptr;
                try {
                    if (rec || results.empty()) {
                        const boost::system::error_code e = rec ? rec : boost::asio::error::host_not_found;
                        OVK_LOG("resolver.resolve '%s:%d' failed <%d: %s>", ipaddr.c_str(), static_cast<int>(port),
                                e.value(), e.message().c_str());
                        session->set_error(-1, "resolve '" + ipaddr + "' failed: " + e.message());
                        _connected(session, sock.get(), stamp, e);
                        return;
                    }
                    auto endpoints = std::make_shared<endpoint_list>();
                    for (const auto& r : results) endpoints->push_back(r.endpoint());
                    _connect_next(session, sock, stamp, std::move(endpoints), 0);
                } catch (const std::exception& ex) {
                    OVK_LOG("resolver.resolve '%s:%d' failed, exception <%s>", ipaddr.c_str(),
                            static_cast<int>(port), ex.what());
                    _connected(session, sock.get(), stamp, aborted_ec);
                }
            });
    } catch (const std::exception& e) {
        OVK_LOG("async_connect failed, exception <%s>", e.what());
        _connected(session, sock.get(), stamp, aborted_ec);
    }
}

void ovkntptcp::_connect_next(ovksession* session, const std::shared_ptr<ovksocktcp>& sock, std::uint64_t stamp,
                              std::shared_ptr<endpoint_list> endpoints, std::size_t next) {
    boost::asio::ip::tcp::socket& s = *sock->tcp();
    boost::system::error_code ec;
    if (s.is_open()) s.close(ec);
    s.open((*endpoints)[next].protocol(), ec);
    if (ec) {
        _connected(session, sock.get(), stamp, ec);
        return;
    }
    const boost::asio::ip::tcp::endpoint ep = (*endpoints)[next];
    s.async_connect(ep, [this, session, sock, stamp, endpoints, next](const boost::system::error_code& cec) {
        // Another address only while this connect is still ours: a time-out or a cancel ends all of it.
        if (cec && cec != boost::asio::error::operation_aborted && next + 1 < endpoints->size() &&
            !sock->cancelled() && session->async_flag(naNetworkActionWithConnect) == stamp) {
            try {
                _connect_next(session, sock, stamp, endpoints, next + 1);
            } catch (const std::exception&) {
                _connected(session, sock.get(), stamp, cec);
            }
            return;
        }
        _connected(session, sock.get(), stamp, cec);
    });
}

void ovkntptcp::_connected(ovksession* session, ovksocktcp* sock, std::uint64_t stamp,
                           const boost::system::error_code& ec) {
    sock->m_resolve_abort = nullptr;
    const bool won = _give_flag(session, sock, naNetworkActionWithConnect, stamp);
    bool failed = false;
    if (ec) {
        OVK_LOG("async_connect failed with <%d: %s>", ec.value(), ec.message().c_str());
        failed = true;
    } else if (!won) {
        failed = true;
    } else if (sock->init_local_endpoint() != 0) {
        OVK_LOG("session->sock()->init_local_endpoint failed");
        failed = true;
    } else {
        boost::system::error_code oec;
        sock->tcp()->set_option(boost::asio::ip::tcp::no_delay(true), oec);
        if (oec) {
            OVK_LOG("session->sock()->tcp()->socket().set_option failed <%d: %s>", oec.value(), oec.message().c_str());
            failed = true;
        }
    }
    if (failed) {
        session->fail();
        OVK_LOG_FAILED_WITH_SESSION(session);
    }
    _post_event(session, naNetworkActionWithConnect);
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
    session->inc_na_seq();
    session->async_count.fetch_add(1);
    session->send_timeout = timeout;
    try {
        boost::asio::post(sock->io_context(), [this, session, sock, buf, buflen, timeout, stamp] {
            if (sock->cancelled()) {
                _sended(session, sock.get(), stamp, buflen, aborted_ec);
                return;
            }
            sock->_arm(naNetworkActionWithSend, stamp, timeout, buflen);
            boost::asio::async_write(*sock->tcp(), boost::asio::buffer(buf, buflen),
                                     [this, session, sock, stamp, buflen](const boost::system::error_code& ec,
                                                                          std::size_t) {
                                         _sended(session, sock.get(), stamp, buflen, ec);
                                     });
        });
    } catch (const std::exception& e) {
        OVK_LOG("async_send failed, exception <%s>", e.what());
        session->async_count.fetch_sub(1);
        session->test_set_async_flag(naNetworkActionWithSend, stamp, 0);
        return -1;
    }
    return 0;
}

void ovkntptcp::_sended(ovksession* session, ovksocktcp* sock, std::uint64_t stamp, std::uint32_t,
                        const boost::system::error_code& ec) {
    _give_flag(session, sock, naNetworkActionWithSend, stamp);
    if (ec) {
        OVK_LOG("async_write failed with <%d: %s>", ec.value(), ec.message().c_str());
        if (_is_hard_error(ec)) sock->mark_abort();
        session->fail();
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
    session->inc_na_seq();
    session->async_count.fetch_add(1);
    session->recv_timeout = timeout;
    try {
        boost::asio::post(sock->io_context(), [this, session, sock, buf, recvlen, timeout, stamp] {
            if (sock->cancelled()) {
                _received(session, sock.get(), stamp, recvlen, 0, aborted_ec);
                return;
            }
            sock->_arm(naNetworkActionWithReceive, stamp, timeout, recvlen);
            boost::asio::async_read(*sock->tcp(), boost::asio::buffer(buf, recvlen),
                                    [this, session, sock, stamp, recvlen](const boost::system::error_code& ec,
                                                                          std::size_t n) {
                                        _received(session, sock.get(), stamp, recvlen, n, ec);
                                    });
        });
    } catch (const std::exception& e) {
        OVK_LOG("async_recv failed, exception <%s>", e.what());
        session->async_count.fetch_sub(1);
        session->test_set_async_flag(naNetworkActionWithReceive, stamp, 0);
        return -1;
    }
    return 0;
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
    session->inc_na_seq();
    session->async_count.fetch_add(1);
    session->recv_timeout = timeout;
    try {
        boost::asio::post(sock->io_context(), [this, session, sock, buf, bufsize, minlen, timeout, stamp] {
            if (sock->cancelled()) {
                _received(session, sock.get(), stamp, minlen, 0, aborted_ec);
                return;
            }
            sock->_arm(naNetworkActionWithReceive, stamp, timeout, minlen);
            auto done = [this, session, sock, stamp, minlen](const boost::system::error_code& ec, std::size_t n) {
                _received(session, sock.get(), stamp, minlen, n, ec);
            };
            if (minlen <= 1 && bufsize > 0) {
                // One read of whatever has arrived: the relay's common case.
                sock->tcp()->async_read_some(boost::asio::buffer(buf, bufsize), std::move(done));
            } else {
                boost::asio::async_read(*sock->tcp(), boost::asio::buffer(buf, bufsize),
                                        boost::asio::transfer_at_least(minlen), std::move(done));
            }
        });
    } catch (const std::exception& e) {
        OVK_LOG("async_recv_some failed, exception <%s>", e.what());
        session->async_count.fetch_sub(1);
        session->test_set_async_flag(naNetworkActionWithReceive, stamp, 0);
        return -1;
    }
    return 0;
}

void ovkntptcp::_received(ovksession* session, ovksocktcp* sock, std::uint64_t stamp, std::uint32_t,
                          std::size_t received, const boost::system::error_code& ec) {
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
        if (_is_hard_error(ec)) sock->mark_abort();
        session->fail();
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

void ovkntptcp::_post_event(ovksession* session, int na) {
    try {
        if (m_callback) m_callback(session, na);
    } catch (const std::exception& e) {
        OVK_LOG("m_callback for session %p and na %d failed, exception <%s>", static_cast<void*>(session), na,
                e.what());
    }
}

void ovkntptcp::close_listeners() {
    m_running.store(false);
    for (auto& acc : m_acceptors) {
        acceptor* a = acc.get();
        if (iocp().running()) {
            // The acceptor belongs to its I/O thread; close it there and wait until it is done.
            std::promise<void> done;
            std::future<void> closed = done.get_future();
            boost::asio::post(a->get_executor(), [a, &done] {
                boost::system::error_code ec;
                a->close(ec);
                done.set_value();
            });
            closed.wait();
        } else {
            boost::system::error_code ec;
            a->close(ec);
        }
    }
}

void ovkntptcp::stop() {
    m_running.store(false);
    iocp().stop();
    for (auto& acc : m_acceptors) {
        boost::system::error_code ec;
        acc->close(ec);
    }
    m_acceptors.clear();
    clear_sessions();
}

}  // namespace ovkcppnet
