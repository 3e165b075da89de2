// The transport base: listeners and the accept chain with its connection limit, the session hand-out,
// outgoing connects with an asynchronous name resolution, default time-out forms, flag handling, the
// session pool and the TLS contexts.
#include "ovkntp/ovkntp.h"

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <new>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkntp/ovkasyncresolver.h"
#include "ovkntp/ovktlsmaterial.h"
#include "ovkresolver/ovkresolver.h"

namespace ovkcppnet {

namespace {

// Errors that end a connection abortively; the peer's orderly end and our own cancel do not.
bool _is_hard_error(const boost::system::error_code& ec) {
    // A true result makes _mark_failed_connection mark the socket aborted, which _ends_abortively
    // reads again when the socket is released; a null code is never hard.
    return ec && ec != boost::asio::error::eof && ec != boost::asio::error::operation_aborted;
}

// Whether the socket's connect has gone through in the kernel, whatever its completion says yet.
bool _has_peer(ovksock& sock) {
    boost::system::error_code ec;
    // The error_code overload does not throw: remote_endpoint simply fails while the kernel has no
    // connected peer, so a timer handler can ask without a try block.
    sock.lowest_layer().remote_endpoint(ec);
    return !ec;
}

// Accept failures for want of descriptors or memory: retrying at once would only spin.
bool _is_starved(const boost::system::error_code& ec) {
    // Only system-category codes carry errno values; a resolver or SSL code with the same number
    // must not be taken for EMFILE, ENFILE, ENOBUFS or ENOMEM.
    if (ec.category() != boost::system::system_category()) return false;
    const int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

}  // namespace

// The one code that _start_connect, the lookup's handler and the resolve hook pass to _connected
// when a connect ends by cancel or exception rather than by a completion of its own.
const boost::system::error_code ovkntp::aborted_ec = boost::asio::error::operation_aborted;

// m_live is taken from m_iocp in the initializer list; members are built in declaration order, so
// this needs m_iocp declared before m_live.
ovkntp::ovkntp(std::uint32_t iocp_size)
    : m_iocp(std::make_shared<ovkiocp>(iocp_size)), m_live(m_iocp->new_live_flag()) {
    // Slot 0 stays an empty unique_ptr, so add_session gives every real session a pool_index of 1
    // or more; clear_sessions skips the null slot, while copy_sessions passes it on.
    m_sessions.emplace_back();
}

// Swaps the private pool built in the constructor for a named shared one of the same size and
// takes a fresh live flag from it. Acceptors and sockets built before the call stay on the
// io_context they were made with.
int ovkntp::use_shared_iocp(const std::string& name) {
    if (!_can_share_iocp()) {
        OVK_LOG("this transport can not share the io_context_pool '%s'", name.c_str());
        return -1;
    }
    // From here on shares_iocp decides how stop_io and stop end this transport's I/O: by pausing
    // the shared pool instead of stopping it.
    m_iocp = ovkiocp::shared(name, m_iocp->size());
    m_live = m_iocp->new_live_flag();
    return 0;
}

ovkntp::~ovkntp() {
    stop();
}

int ovkntp::listen(const std::vector<std::string>& ipaddrs, const std::vector<std::uint16_t>& ports,
                   int addrmode) {
    // Mode 1 pairs the lists by index; any other mode listens on every address with every port.
    // With addresses {a, b} and ports {80, 443}, mode 1 opens a:80 and b:443, and the other mode
    // opens a:80, a:443, b:80 and b:443. Listeners opened before a failing one stay in m_acceptors
    // until stop.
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

int ovkntp::listen(const std::string& ipaddr, std::uint16_t port) {
    try {
        char port_text[32];
        // The resolver takes the port as service text; 32 bytes hold any uint16_t in decimal.
        std::snprintf(port_text, sizeof(port_text), "%d", static_cast<int>(port));
        boost::asio::ip::tcp::resolver resolver(m_iocp->get_io_context());
        boost::system::error_code ec;
        const auto results =
            resolver.resolve(ipaddr, port_text, boost::asio::ip::tcp::resolver::address_configured, ec);
        if (ec || results.empty()) {
            if (!ec) ec = boost::asio::error::host_not_found;
            OVK_LOG("boost::asio::ip::tcp::resolver.resolve '%s:%d' failed <%d: %s>", ipaddr.c_str(),
                    static_cast<int>(port), ec.value(), ec.message().c_str());
            return -1;
        }
        // Only the first result is bound, so a name that resolves to both IPv4 and IPv6 gets a
        // single listener, on whichever family the resolver lists first.
        const boost::asio::ip::tcp::endpoint ep = results.begin()->endpoint();
        std::unique_ptr<acceptor> acc(new (std::nothrow) acceptor(m_iocp->get_io_context()));
        if (!acc) {
            OVK_LOG("new(nothrow) boost::asio::ip::tcp::acceptor failed");
            return -1;
        }
        acceptor* a = acc.get();
        // Owned by m_acceptors before open, so an acceptor whose later step fails is still closed
        // and freed by stop.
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
            OVK_LOG("acceptor->bind '%s:%d' failed <%d: %s>", ipaddr.c_str(), static_cast<int>(port),
                    ec.value(), ec.message().c_str());
            return -1;
        }
        a->listen(boost::asio::socket_base::max_listen_connections, ec);
        if (ec) {
            OVK_LOG("acceptor->listen failed <%d: %s>", ec.value(), ec.message().c_str());
            return -1;
        }
        // local_endpoint gives the port actually bound: for a requested port 0 it is the one the
        // system picked, and listen_ports reports it in the order the listeners opened.
        m_listen_ports.push_back(a->local_endpoint(ec).port());
        return 0;
    } catch (const std::exception& e) {
        OVK_LOG("listen '%s:%d' failed, exception <%s>", ipaddr.c_str(), static_cast<int>(port), e.what());
        return -1;
    }
}

// Arms one pending accept per listener; from then on each listener's chain re-arms itself through
// _accepted and _accepted_wait. The first failure stops the loop, and listeners already armed keep
// accepting.
int ovkntp::async_accept() {
    for (auto& acc : m_acceptors) {
        if (_async_accept(acc.get()) != 0) {
            OVK_LOG("this->_get_session failed");
            return -1;
        }
    }
    return 0;
}

int ovkntp::_async_accept(acceptor* acc) {
    // A stopping transport arms nothing and reports no error, so re-arms racing a stop end
    // quietly.
    if (!m_running.load()) return 0;
    // Handing the session out counts it in m_connections for the server role, which is why
    // connections() includes the session waiting in each pending accept.
    ovksession* session = _get_session(nrNetworkRoleWithServer, 2, m_iocp->get_io_context());
    if (session == nullptr) {
        OVK_LOG("this->_get_session failed");
        return -1;
    }
    try {
        session->set_close_callback(close_callback());
        // This count belongs to the pending accept: the accept event takes it over on success, and
        // every failure path (here and in _accepted) takes it back before recycling.
        session->async_count.fetch_add(1);
        std::shared_ptr<ovksock> sock = session->sock_ptr();
        // The lambda holds sock so the socket outlives the pending accept; guard drops the
        // completion unrun once the transport has left a shared pool.
        acc->async_accept(sock->lowest_layer(),
                          guard([this, acc, session, sock](const boost::system::error_code& ec) {
                              _accepted(acc, session, ec);
                          }));
        return 0;
    } catch (const std::exception& e) {
        OVK_LOG("acceptor->async_accept failed, exception <%s>", e.what());
        session->async_count.fetch_sub(1);
        recycle_session(session);
        return -1;
    }
}

void ovkntp::_accepted(acceptor* acc, ovksession* session, const boost::system::error_code& ec) {
    if (!m_running.load()) return;
    // The chain is re-armed before this session is examined, so a bad accepted socket never stops
    // the listener. Starvation pauses it with a growing delay instead of retrying at once.
    if (_is_starved(ec)) {
        _accept_backoff(acc);
    } else {
        // Only a successful accept resets the delay; a failure that is not starvation leaves it,
        // so a later starvation doubles on from where it stood.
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
        sock->lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true), oec);
        if (oec) {
            OVK_LOG(
                "session->sock()->lowest_layer().set_option for 'boost::asio::ip::tcp::no_delay' failed <%d: "
                "%s>",
                oec.value(), oec.message().c_str());
            failed = true;
        }
    }
    // The accept's own count is taken back first, then the session is failed and its slot and
    // connection count go back through recycle_session.
    if (failed) {
        OVK_LOG_FAILED();
        session->async_count.fetch_sub(1);
        session->fail();
        recycle_session(session);
        return;
    }
    session->start_time = steady_now_ns();
    // The accept event hands the session, and the count taken for the accept, to m_callback.
    _post_event(session, naNetworkActionWithAccept);
}

void ovkntp::_accepted_wait(acceptor* acc) {
    if (!m_running.load()) return;
    try {
        // The limit is checked before each new accept. With max_connections 100 and 100 server
        // sessions counted, one more accept is armed (101 counted with its pending session); after
        // it completes the check sees 101 and waits, looking again every 3 seconds until recycles
        // bring the count back to 100.
        if (m_connections[nrNetworkRoleWithServer].load() > max_connections) {
            // The timer captures its own shared_ptr in the handler, which keeps it alive until it
            // fires.
            auto timer = std::make_shared<boost::asio::steady_timer>(acc->get_executor());
            timer->expires_after(std::chrono::seconds(3));
            timer->async_wait(
                guard([this, acc, timer](const boost::system::error_code&) { _accepted_wait(acc); }));
            return;
        }
    } catch (const std::exception& e) {
        OVK_LOG("timer.expires_from_now failed, exception <%s>", e.what());
        OVK_LOG_FAILED();
        return;
    }
    // _async_accept fails here only for want of a session or a thrown accept; the backoff keeps
    // that from spinning and comes back through this method, limit included.
    if (_async_accept(acc) != 0) {
        OVK_LOG("this->_async_accept failed");
        OVK_LOG_FAILED();
        _accept_backoff(acc);
    }
}

void ovkntp::_accept_backoff(acceptor* acc) {
    std::uint32_t ms = m_accept_backoff_ms.load();
    // The delay doubles from 10 ms and stops at 1000: 10, 20, 40, 80, 160, 320, 640, then 1000
    // (1280 capped), and stays there until a successful accept sets it to 0.
    ms = ms == 0 ? 10 : std::min<std::uint32_t>(ms * 2, 1000);
    m_accept_backoff_ms.store(ms);
    OVK_LOG("accepting paused for %u ms", ms);
    try {
        auto timer = std::make_shared<boost::asio::steady_timer>(acc->get_executor());
        timer->expires_after(std::chrono::milliseconds(ms));
        timer->async_wait(
            guard([this, acc, timer](const boost::system::error_code&) { _accepted_wait(acc); }));
    } catch (const std::exception& e) {
        OVK_LOG("timer.expires_from_now failed, exception <%s>", e.what());
        OVK_LOG_FAILED();
    }
}

ovksession* ovkntp::_get_session(int role, int kind, boost::asio::io_context& ioc) {
    // The socket is made first, so a failure here takes no slot from the pool and counts nothing.
    std::shared_ptr<ovksock> sock = _make_sock(ioc, role, kind);
    if (!sock) return nullptr;
    ovksession* session = take_session();
    if (session != nullptr) {
        // A pooled session keeps the buffers and md it was given when it was created; only a new
        // session goes through the setup below.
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
            // add_session can throw while the vector grows; the session is not yet in the pool, so
            // it is deleted here rather than recycled.
            add_session(session);
        } catch (const std::exception&) {
            OVK_LOG("new(nothrow) ovksession failed");
            delete session;
            return nullptr;
        }
    }
    session->nr = role;
    // No socket is attached and nothing is counted yet, so recycle_session only returns the slot
    // to the free list and counts no connection down.
    if (sock->init() != 0) {
        OVK_LOG("session->sock()->init failed");
        recycle_session(session);
        return nullptr;
    }
    sock->bind(session, this);
    session->set_sock(sock);
    // Counted once the session is fully set up; recycle_session counts it down as its last step,
    // and _accepted_wait and connections() read this counter.
    m_connections[role].fetch_add(1);
    return session;
}

ovksession* ovkntp::async_connect(const std::string& bsid, const std::string& target,
                                  const std::string& ipaddr, std::uint16_t port, int kind,
                                  std::uint32_t index, std::uint64_t value, std::uint64_t value1,
                                  ovksession* psession, bool pclosec, bool, session_callback connected,
                                  session_callback closed, std::uint32_t timeout) {
    // A child that must close with its parent needs a parent; index must address one of the
    // session's user_value_count slots.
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
    // A child connects on its parent's io_context when that context belongs to this pool, so the
    // two sessions' handlers run on one thread.
    ovksession* session = _get_session(nrNetworkRoleWithClient, kind, _connect_context(psession));
    if (session == nullptr) {
        OVK_LOG("this->_get_session failed");
        return nullptr;
    }
    // stamp and counted outlive the try block: the catch decides by counted whether the parent
    // links and counts below already exist.
    std::uint64_t stamp = 0;
    bool counted = false;
    try {
        std::shared_ptr<ovksock> sock = session->sock_ptr();
        session->bsid = bsid;
        session->request_target = target;
        if (value1 != 0) session->user_values[1].store(value1);
        if (index > 15) session->user_values[index].store(value);
        // Read before the callbacks are moved into the session, after which connected and closed
        // are left moved-from.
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
        // _take_flag moves the connect flag from 0 to a fresh stamp and fails while another
        // connect of this session holds it; no parent link exists yet, so recycling undoes
        // everything.
        if (_prepare_connect(session, sock.get()) != 0 ||
            _take_flag(session, naNetworkActionWithConnect, stamp) != 0) {
            recycle_session(session);
            return nullptr;
        }
        if (psession != nullptr) {
            // The parent gets one async_count per callback the child will run, because those
            // callbacks run with the parent as their first argument and need it kept alive until
            // then.
            psession->child_session().push_back(session);
            if (pclosec) psession->child_session_count.fetch_add(1);
            if (has_connected) psession->async_count.fetch_add(1);
            if (has_closed) psession->async_count.fetch_add(1);
        }
        session->inc_na_seq();
        // This count travels with the connect and is handed over by the connect event that
        // _connected always posts.
        session->async_count.fetch_add(1);
        counted = true;
        // Posted rather than called, so _start_connect runs on the socket's own I/O thread as it
        // asserts; the lambda's copy of sock keeps the socket alive until then.
        boost::asio::post(sock->io_context(), guard([this, session, sock, stamp, ipaddr, port, timeout] {
                              _start_connect(session, sock, stamp, ipaddr, port, timeout);
                          }));
        return session;
    } catch (const std::exception& e) {
        // Only an allocation can fail here; the connect never started, so nothing else follows.
        OVK_LOG("async_connect '%s:%d' failed, exception <%s>", ipaddr.c_str(), static_cast<int>(port),
                e.what());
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

ovksession* ovkntp::async_connect(const std::string& bsid, const std::string& target,
                                  const std::string& ipaddr, std::uint16_t port, int kind,
                                  std::uint32_t index, std::uint64_t value, std::uint64_t value1,
                                  ovksession* psession, bool pclosec, bool flag, session_callback connected,
                                  session_callback closed) {
    // The same connect with the transport's default connect_timeout.
    ovksession* session =
        async_connect(bsid, target, ipaddr, port, kind, index, value, value1, psession, pclosec, flag,
                      std::move(connected), std::move(closed), connect_timeout);
    if (session == nullptr) OVK_LOG("this->async_connect failed");
    return session;
}

void ovkntp::_start_connect(ovksession* session, const std::shared_ptr<ovksock>& sock, std::uint64_t stamp,
                            const std::string& ipaddr, std::uint16_t port, std::uint32_t timeout) {
    OVK_ASSERT_RULE(sock->on_own_thread(), ovksock::io_thread_rule);
    try {
        // A cancel that came before this post ran ends the connect at once with operation_aborted.
        if (sock->cancelled()) {
            _connected(session, sock.get(), stamp, aborted_ec);
            return;
        }
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(ipaddr, ec);
        if (!ec) {
            _connect_resolved(session, sock, stamp, endpoint_list{{address, port}}, timeout);
            return;
        }
        // A name: looked up first, as long as the system's resolver takes (its own time-outs, within the
        // lookups' bound), on the socket's own context; the connect's end (a cancel, the socket's close)
        // drops the lookup with m_resolve_abort, so nobody waits for a name server it no longer needs.
        ovksock* raw = sock.get();
        auto lookup = ovkasyncresolver::start(
            sock->io_context(), ipaddr, port,
            // The socket holds the lookup (m_resolve_abort), so the lookup holds the socket weakly.
            guard([this, session, weak = std::weak_ptr<ovksock>(sock), stamp, ipaddr, port, timeout](
                      const endpoint_list& found, const std::string& error, bool in_time) {
                const std::shared_ptr<ovksock> sock = weak.lock();
                // A cancel has ended this connect already.
                if (!sock || session->async_flag(naNetworkActionWithConnect) != stamp) return;
                // The lookup has answered; the socket stops holding it, so a later cancel finds no
                // lookup to drop.
                sock->m_resolve_abort = nullptr;
                if (found.empty()) {
                    OVK_LOG("resolve '%s:%d' failed <%s>", ipaddr.c_str(), static_cast<int>(port),
                            error.c_str());
                    // No answer in time is a time-out, as the connect's own.
                    session->set_error(in_time ? -1 : ovksession::timeout_errcode,
                                       "resolve '" + ipaddr + "' failed: " + error);
                    const boost::system::error_code ec =
                        in_time ? boost::system::error_code(boost::asio::error::host_not_found)
                                : boost::system::error_code(boost::asio::error::timed_out);
                    _connected(session, sock.get(), stamp, ec);
                    return;
                }
                try {
                    _connect_resolved(session, sock, stamp, found, timeout);
                } catch (const std::exception& ex) {
                    OVK_LOG("connect to '%s:%d' failed, exception <%s>", ipaddr.c_str(),
                            static_cast<int>(port), ex.what());
                    _connected(session, sock.get(), stamp, aborted_ec);
                }
            }));
        // The hook is the lookup's only owner: running or clearing it releases the lookup, whose
        // handler then never runs. It is set after start, which never runs its handler inside the
        // call, so the handler cannot clear it first. It holds raw rather than sock, so the socket
        // does not hold itself.
        sock->m_resolve_abort = [this, session, raw, stamp, lookup] {
            _connected(session, raw, stamp, aborted_ec);
        };
    } catch (const std::exception& e) {
        OVK_LOG("async_connect failed, exception <%s>", e.what());
        _connected(session, sock.get(), stamp, aborted_ec);
    }
}

struct ovkntp::_connect_plan {
    // The largest size_t, a value no address index can reach.
    static constexpr std::size_t ended = static_cast<std::size_t>(-1);

    _connect_plan(boost::asio::io_context& ioc, endpoint_list found, std::uint64_t until)
        : endpoints(std::move(found)), deadline(until), turn_end(ioc) {}

    endpoint_list endpoints;
    // The connect's deadline (steady_now_ns), which every address shares.
    std::uint64_t deadline;
    // The address tried now; ended once the connect has come to its end.
    std::size_t current = 0;
    // On the socket's own context, as every other timer of the connection.
    boost::asio::steady_timer turn_end;
};

void ovkntp::_connect_resolved(ovksession* session, const std::shared_ptr<ovksock>& sock, std::uint64_t stamp,
                               const endpoint_list& endpoints, std::uint32_t timeout) {
    // The connect's deadline starts now that the name is resolved, and bounds every address tried, each but
    // the last within its turn: the operation takes a fresh stamp, which its time-out and completions then
    // go by.
    const std::uint64_t now = steady_now_ns();
    // Only a cancel could have taken the flag, and it has ended the connect already.
    if (!session->test_set_async_flag(naNetworkActionWithConnect, stamp, now)) return;
    // The connect's time-out is armed with the new stamp, so it goes by this operation rather than
    // by the one _take_flag stamped.
    sock->_arm(naNetworkActionWithConnect, now, timeout, 0);
    // The deadline in nanoseconds: a timeout of 30 seconds gives now + 30,000,000,000. Even the
    // largest uint32_t times 10^9 is about 4.3 * 10^18, which fits in a uint64_t.
    const std::uint64_t deadline = now + static_cast<std::uint64_t>(timeout) * 1000000000ULL;
    _connect_next(session, sock, now,
                  std::make_shared<_connect_plan>(sock->io_context(), endpoints, deadline), 0);
}

void ovkntp::_connect_next(ovksession* session, const std::shared_ptr<ovksock>& sock, std::uint64_t stamp,
                           const std::shared_ptr<_connect_plan>& plan, std::size_t next) {
    // Set before anything else, so a completion or turn timer still running for the previous
    // address sees a different index and returns.
    plan->current = next;
    boost::asio::ip::tcp::socket& s = sock->lowest_layer();
    boost::system::error_code ec;
    // Closing the socket cancels the previous address's pending connect; its completion arrives
    // with operation_aborted and is ignored through current.
    if (s.is_open()) s.close(ec);
    const boost::asio::ip::tcp::endpoint ep = plan->endpoints[next];
    // Reopened for each address, since IPv4 and IPv6 addresses need sockets of their own family.
    s.open(ep.protocol(), ec);
    if (ec) {
        plan->current = _connect_plan::ended;
        _connected(session, sock.get(), stamp, ec);
        return;
    }
    // Only an address with another behind it gets a turn limit. With two addresses, the first has
    // a turn and the second has what is left until the time-out armed in _connect_resolved.
    if (next + 1 < plan->endpoints.size()) _limit_turn(session, sock, stamp, plan);
    s.async_connect(ep, guard([this, session, sock, stamp, plan, next](const boost::system::error_code& ec) {
                        _address_answered(session, sock, stamp, plan, next, ec);
                    }));
}

void ovkntp::_address_answered(ovksession* session, const std::shared_ptr<ovksock>& sock, std::uint64_t stamp,
                               const std::shared_ptr<_connect_plan>& plan, std::size_t tried,
                               const boost::system::error_code& ec) {
    // Given up at the end of its turn: the next address's completion carries the connect on.
    if (plan->current != tried) return;
    // The turn timer's handler then sees operation_aborted and does nothing.
    plan->turn_end.cancel();
    // Another address only while this connect is still ours: a time-out or a cancel ends all of it.
    if (ec && ec != boost::asio::error::operation_aborted && tried + 1 < plan->endpoints.size() &&
        _connecting(session, *sock, stamp)) {
        _try_next(session, sock, stamp, plan, ec);
        return;
    }
    plan->current = _connect_plan::ended;
    _connected(session, sock.get(), stamp, ec);
}

void ovkntp::_limit_turn(ovksession* session, const std::shared_ptr<ovksock>& sock, std::uint64_t stamp,
                         const std::shared_ptr<_connect_plan>& plan) {
    const std::uint64_t now = steady_now_ns();
    // The time left before the deadline, never negative: a deadline already passed gives 0.
    const auto left = std::chrono::nanoseconds(plan->deadline > now ? plan->deadline - now : 0);
    plan->turn_end.expires_after(ovkcppbase::ovkresolver::address_turn(left));
    plan->turn_end.async_wait(
        guard([this, session, sock, stamp, plan, tried = plan->current](const boost::system::error_code& ec) {
            // The address answered first, or the whole connect is ending.
            if (ec || plan->current != tried || !_connecting(session, *sock, stamp)) return;
            // Its connect may have gone through with the completion not run yet (ready in the same pass of
            // the loop, or queued behind other handlers): that completion carries the connect on.
            if (_has_peer(*sock)) return;
            const std::string at = plan->endpoints[tried].address().to_string();
            OVK_LOG("connect to '%s' port %d: no answer from %s in its turn, trying the next address",
                    sock->remote_ipaddr.c_str(), static_cast<int>(sock->remote_port.load()), at.c_str());
            _try_next(session, sock, stamp, plan, boost::asio::error::timed_out);
        }));
}

void ovkntp::_try_next(ovksession* session, const std::shared_ptr<ovksock>& sock, std::uint64_t stamp,
                       const std::shared_ptr<_connect_plan>& plan, const boost::system::error_code& why) {
    try {
        // Opening the next socket or starting its connect may throw; the connect then ends with
        // the reason the previous address gave up.
        _connect_next(session, sock, stamp, plan, plan->current + 1);
    } catch (const std::exception&) {
        plan->current = _connect_plan::ended;
        _connected(session, sock.get(), stamp, why);
    }
}

bool ovkntp::_connecting(ovksession* session, const ovksock& sock, std::uint64_t stamp) {
    // The connect is still this operation's only while the socket is not cancelled and the flag
    // still holds this stamp; a time-out or a cancel changes one of them.
    return !sock.cancelled() && session->async_flag(naNetworkActionWithConnect) == stamp;
}

void ovkntp::_connected(ovksession* session, ovksock* sock, std::uint64_t stamp,
                        const boost::system::error_code& ec) {
    // Drops any lookup the socket still holds, whichever path ended the connect.
    sock->m_resolve_abort = nullptr;
    // Disarms the time-out and gives the flag back only if it still holds this stamp. When a
    // time-out or cancel took the flag first, won is false, and the connect fails here without
    // this method setting an error.
    const bool won = _give_flag(session, sock, naNetworkActionWithConnect, stamp);
    bool failed = false;
    if (ec) {
        OVK_LOG("async_connect '%s:%d' failed with <%d: %s>", sock->remote_ipaddr.c_str(),
                static_cast<int>(sock->remote_port.load()), ec.value(), ec.message().c_str());
        session->set_error(-1, connect_failure(*sock, ec.message()));
        failed = true;
    } else if (!won) {
        // The flag was lost without an error code: the socket is not touched further, and the
        // session still gets its connect event below.
        failed = true;
    } else if (sock->init_local_endpoint() != 0) {
        OVK_LOG("session->sock()->init_local_endpoint failed");
        failed = true;
    } else {
        boost::system::error_code oec;
        sock->lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true), oec);
        if (oec) {
            OVK_LOG("session->sock()->lowest_layer().set_option failed <%d: %s>", oec.value(),
                    oec.message().c_str());
            failed = true;
        }
    }
    if (failed) {
        session->fail();
        OVK_LOG_FAILED_WITH_SESSION(session);
    }
    // Posted in every case, failure included, so the count taken when the connect was queued
    // always reaches m_callback with the event.
    _post_event(session, naNetworkActionWithConnect);
}

std::string ovkntp::connect_failure(const ovksock& sock, const std::string& why) {
    return "connect " + sock.remote_ipaddr + ":" + std::to_string(sock.remote_port.load()) + ": " + why;
}

// These overloads fill in the transport's default time-out: send uses send_timeout; recv,
// recv_some, detect_ssl and handshake all use recv_timeout.
int ovkntp::async_send(ovksession* session, const unsigned char* buf, std::uint32_t bufsize,
                       std::uint32_t buflen) {
    if (async_send(session, buf, bufsize, buflen, send_timeout) != 0) {
        OVK_LOG("this->async_send failed");
        return -1;
    }
    return 0;
}

int ovkntp::async_recv(ovksession* session, unsigned char* buf, std::uint32_t bufsize,
                       std::uint32_t recvlen) {
    if (async_recv(session, buf, bufsize, recvlen, recv_timeout) != 0) {
        OVK_LOG("this->async_recv failed");
        return -1;
    }
    return 0;
}

int ovkntp::async_recv_some(ovksession* session, unsigned char* buf, std::uint32_t bufsize,
                            std::uint32_t minlen) {
    if (async_recv_some(session, buf, bufsize, minlen, recv_timeout) != 0) {
        OVK_LOG("this->async_recv_some failed");
        return -1;
    }
    return 0;
}

int ovkntp::async_detect_ssl(ovksession* session) {
    if (async_detect_ssl(session, recv_timeout) != 0) {
        OVK_LOG("this->async_detect_ssl failed");
        return -1;
    }
    return 0;
}

int ovkntp::async_handshake(ovksession* session) {
    if (async_handshake(session, recv_timeout) != 0) {
        OVK_LOG("this->async_handshake failed");
        return -1;
    }
    return 0;
}

// The base transport answers every splice request with splice_refused and touches neither session.
int ovkntp::async_splice(ovksession*, ovksession*, std::uint32_t, std::uint32_t) {
    return splice_refused;
}

void ovkntp::watch_error(ovksession* session) {
    const std::shared_ptr<ovksock> sock = session->sock_ptr();
    // Armed only from the socket's own I/O thread; called from anywhere else it does nothing and
    // counts nothing.
    if (!sock || !sock->io_context().get_executor().running_in_this_thread()) return;
    // Counted before it can complete: its wake event takes the count over.
    session->async_count.fetch_add(1);
    const bool armed =
        sock->watch_error(guard([this, session] { _post_event(session, naNetworkActionWithWake); }));
    // When the socket arms no watch, no wake event will come, so the count is taken back here.
    if (!armed) session->async_count.fetch_sub(1);
}

void ovkntp::watch_end(ovksession* session) {
    const std::shared_ptr<ovksock> sock = session->sock_ptr();
    if (!sock) return;
    // Counted before it can complete: its wake event takes the count over.
    session->async_count.fetch_add(1);
    // Unlike watch_error this may be called from any thread: the watch is armed on the socket's
    // thread. If it cannot be armed, the wake is posted at once, so the count taken above is
    // always handed over.
    _on_own_thread(*sock, [this, session, sock] {
        const auto wake = [this, session] { _post_event(session, naNetworkActionWithWake); };
        if (!sock->watch_end(guard(wake))) wake();
    });
}

void ovkntp::unwatch_end(ovksession* session) {
    const std::shared_ptr<ovksock> sock = session->sock_ptr();
    if (sock) _on_own_thread(*sock, [sock] { sock->unwatch_end(); });
}

bool ovkntp::peer_ended(ovksession* session) {
    ovksock* const sock = session->sock();
    // A session without a socket counts as ended.
    return sock == nullptr || sock->peer_ended();
}

template <class Step>
void ovkntp::_on_own_thread(ovksock& sock, Step step) {
    // Runs step at once on the socket's own thread, otherwise posts it there behind guard, so a
    // transport that has left a shared pool drops it unrun.
    if (sock.io_context().get_executor().running_in_this_thread()) return step();
    boost::asio::post(sock.io_context(), guard(std::move(step)));
}

int ovkntp::_take_flag(ovksession* session, int na, std::uint64_t& stamp) {
    stamp = steady_now_ns();
    // Succeeds only while the flag is idle at 0, and then stores the clock reading as this
    // operation's stamp.
    if (!session->test_set_async_flag(na, 0, stamp)) {
        OVK_LOG("session->test_set_async_flag '%llu' return false", static_cast<unsigned long long>(stamp));
        return -1;
    }
    return 0;
}

bool ovkntp::_give_flag(ovksession* session, ovksock* sock, int na, std::uint64_t stamp) {
    OVK_ASSERT_RULE(sock->on_own_thread(), ovksock::io_thread_rule);
    // The time-out is disarmed even when the flag has moved on, since the operation ends either
    // way.
    sock->_disarm(na);
    return session->test_set_async_flag(na, stamp, 0);
}

void ovkntp::_fail_operation(ovksession* session, ovksock* sock, const boost::system::error_code& ec) {
    _mark_failed_connection(sock, ec);
    // The caller learns why, in the words of the layer that failed.
    session->set_error(-1, ec ? ec.message() : std::string());
}

void ovkntp::_fail_send(ovksession* session, ovksock* sock, const boost::system::error_code& ec) {
    _mark_failed_connection(sock, ec);
    // A reset from the peer is reported apart from other send errors.
    session->set_send_error(ec ? ec.message() : std::string(), ec == boost::asio::error::connection_reset);
}

void ovkntp::_mark_failed_connection(ovksock* sock, const boost::system::error_code& ec) {
    if (!_is_hard_error(ec)) return;
    sock->mark_abort();
    // A splice through the same connection cannot go on either (one from it still passes on what the
    // connection delivered before).
    sock->_end_splices();
}

void ovkntp::_post_event(ovksession* session, int na) {
    try {
        // Without a callback the event is dropped; a throwing callback is logged and does not
        // unwind the I/O thread that posted the event.
        if (m_callback) m_callback(session, na);
    } catch (const std::exception& e) {
        OVK_LOG("m_callback for session %p and na %d failed, exception <%s>", static_cast<void*>(session), na,
                e.what());
    }
}

void ovkntp::close_listeners() {
    // Cleared first, so accept chains woken by the close below find the transport stopping and arm
    // nothing more.
    m_running.store(false);
    for (auto& acc : m_acceptors) {
        acceptor* a = acc.get();
        if (m_iocp->running()) {
            // The acceptor belongs to its I/O thread; close it there and wait until it is done.
            std::promise<void> done;
            std::future<void> closed = done.get_future();
            // The acceptor is closed on its own executor and the caller waits for it. Called on
            // that same I/O thread while the pool runs, the wait would block the thread that has
            // to run the close. The promise is referenced only until closed.wait() returns.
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

boost::asio::io_context& ovkntp::_connect_context(ovksession* psession) {
    ovksock* parent = psession != nullptr ? psession->sock() : nullptr;
    // The parent's context counts only when this pool owns it; otherwise the pool picks a context
    // as for any new session.
    if (parent != nullptr && m_iocp->contains(parent->io_context())) return parent->io_context();
    return m_iocp->get_io_context();
}

void ovkntp::stop_io() {
    m_running.store(false);
    // A private pool is simply stopped. The live flag is cleared after, so handlers left in the
    // stopped pool find the transport gone.
    if (!shares_iocp()) {
        m_iocp->stop();
        // Handlers dropped with the stopped pool find the transport gone.
        m_live->store(false, std::memory_order_release);
        return;
    }
    // A shared pool is left only once; m_io_left also makes stop and recycle_session treat the I/O
    // as ended from then on.
    if (m_io_left.exchange(true)) return;
    // Every thread of the pool is parked: nothing of this transport runs, and nothing will.
    m_live->store(false, std::memory_order_release);
    for (auto& acc : m_acceptors) {
        boost::system::error_code ec;
        acc->close(ec);
    }
    // The caller has paused the pool, so no thread touches these sockets while they are closed
    // here directly.
    std::lock_guard<std::recursive_mutex> lock(m_sessions_mutex);
    for (auto& slot : m_sessions) {
        if (slot) _close_sock_now(slot.get());
    }
}

void ovkntp::_close_sock_now(ovksession* session) {
    const std::shared_ptr<ovksock> sock = session->sock_ptr();
    if (!sock) return;
    // A splice between this socket and another transport's gives that side its half back.
    sock->_end_splices();
    sock->release(_ends_abortively(session, *sock), false);
}

bool ovkntp::_ends_abortively(const ovksession* session, const ovksock& sock) {
    // A session that timed out or a socket marked aborted is released abortively; any other close
    // is orderly.
    return session->errcode.load() == ovksession::timeout_errcode || sock.aborted();
}

void ovkntp::stop() {
    // The shared pool is paused only around stop_io and resumed at once for the other transports
    // that use it. A second stop finds m_io_left set and goes to stop_io, which then returns at
    // once.
    if (shares_iocp() && !m_io_left.load()) {
        m_iocp->pause();
        stop_io();
        m_iocp->resume();
    } else {
        stop_io();
    }
    // Closed again, which costs nothing for closed acceptors, then freed; clear_sessions then
    // recycles and deletes every pooled session.
    for (auto& acc : m_acceptors) {
        boost::system::error_code ec;
        acc->close(ec);
    }
    m_acceptors.clear();
    clear_sessions();
}

std::vector<std::uint16_t> ovkntp::listen_ports() const {
    return m_listen_ports;
}

void ovkntp::add_session(ovksession* session) {
    std::lock_guard<std::recursive_mutex> lock(m_sessions_mutex);
    // The index is the session's slot, so take_session and recycle_session pass sessions through
    // the free list by index.
    session->pool_index = static_cast<std::uint32_t>(m_sessions.size());
    m_sessions.emplace_back(session);
}

ovksession* ovkntp::take_session() {
    std::lock_guard<std::recursive_mutex> lock(m_sessions_mutex);
    // Free slots are handed out first in, first out; an empty free list makes _get_session
    // allocate a new session.
    if (m_free_sessions.empty()) return nullptr;
    const std::uint32_t index = m_free_sessions.front();
    m_free_sessions.pop_front();
    return m_sessions[index].get();
}

void ovkntp::recycle_session(ovksession* session) {
    if (session == nullptr) return;
    session->save_dbglog();
    int counted_role = 0;
    if (const std::shared_ptr<ovksock> sock = session->sock_ptr()) {
        // Released while the socket is still attached, with its abortive or orderly end decided by
        // the session's error code and the socket's abort mark.
        sock->release(_ends_abortively(session, *sock), m_iocp->running() && !m_io_left.load());
        session->set_sock(nullptr);
        counted_role = session->nr == nrNetworkRoleWithClient ? 2 : 1;
    }
    // take_deferred empties the session's deferred list; what was in it is only logged and never
    // run.
    if (!session->take_deferred().empty()) {
        OVK_LOG("session %p recycled with deferred work items", static_cast<void*>(session));
    }
    session->reset();
    {
        std::lock_guard<std::recursive_mutex> lock(m_sessions_mutex);
        m_free_sessions.push_back(session->pool_index);
    }
    // Counted down last: a count that has gone down means the session is free for the next hand-out.
    if (counted_role != 0) m_connections[counted_role].fetch_sub(1);
}

void ovkntp::clear_sessions() {
    // The lock is recursive because recycle_session takes it again for each slot.
    std::lock_guard<std::recursive_mutex> lock(m_sessions_mutex);
    for (auto& slot : m_sessions) {
        if (!slot) continue;
        recycle_session(slot.get());
        slot.reset();
    }
}

void ovkntp::copy_sessions(std::vector<ovksession*>& out) {
    std::lock_guard<std::recursive_mutex> lock(m_sessions_mutex);
    out.clear();
    out.reserve(m_sessions.size());
    // Every pooled slot, free or handed out, including the null of slot 0; callers must skip
    // nulls.
    for (auto& slot : m_sessions) out.push_back(slot.get());
}

// --- TLS material and contexts. ---

namespace {

// Logs "<what> failed <code: text>" for a failed context step.
void _log_ssl_failure(const char* what, const boost::system::error_code& ec) {
    OVK_LOG("%s failed <%d: %s>", what, ec.value(), ec.message().c_str());
}

}  // namespace

int ovkntp::init_ssl_ca_bundle() {
    if (_load_tls_material() != 0) return -1;
    m_ssl_cas = m_tls_material.ca_cert;
    return 0;
}

int ovkntp::init_server_ssl_certs() {
    if (_load_tls_material() != 0) return -1;
    // The server certificate and key are filed under "default", the name init_server_sslctx loads.
    m_ssl_certs["default"] = m_tls_material.server_cert;
    m_ssl_prikeys["default"] = m_tls_material.server_key;
    m_ssl_client_cert = m_tls_material.client_cert;
    m_ssl_client_key = m_tls_material.client_key;
    return 0;
}

int ovkntp::_load_tls_material() {
    // Loaded once: a non-empty CA certificate marks the material as present, and later calls reuse
    // it.
    if (!m_tls_material.ca_cert.empty()) return 0;
    const std::string dir = ovktlsmaterial::default_dir();
    // An empty default directory fails like a failed load or creation.
    if (dir.empty() || m_tls_material.load_or_create(dir) != 0) {
        OVK_LOG("m_tls_material.load_or_create failed");
        return -1;
    }
    return 0;
}

int ovkntp::init_server_sslctx(boost::asio::ssl::context& ctx) {
    boost::system::error_code ec;
    // The library's interoperability workarounds; the extended master secret stays on.
    ctx.set_options(SSL_OP_ALL, ec);
    // The library's interoperability workarounds are set first; a context without the DH
    // parameters or the default certificate is refused.
    ctx.use_tmp_dh(boost::asio::buffer(ovktlsmaterial::dh_params_pem()), ec);
    if (ec) {
        _log_ssl_failure("ctx.use_tmp_dh", ec);
        return -1;
    }
    if (load_server_ssl_cert(ctx, "default") != 0) {
        OVK_LOG("this->load_server_ssl_cert failed");
        return -1;
    }
    return 0;
}

int ovkntp::load_server_ssl_cert(boost::asio::ssl::context& ctx, const std::string& name) {
    // A name needs both a certificate and a key; either one missing or rejected fails the load.
    const auto cert = m_ssl_certs.find(name);
    if (cert == m_ssl_certs.end()) {
        OVK_LOG("can not find ssl cert with '%s'", name.c_str());
        return -1;
    }
    boost::system::error_code ec;
    ctx.use_certificate(boost::asio::buffer(cert->second), boost::asio::ssl::context::pem, ec);
    if (ec) {
        OVK_LOG("ctx.use_certificate with '%s' failed <%d: %s>", name.c_str(), ec.value(),
                ec.message().c_str());
        return -1;
    }
    const auto key = m_ssl_prikeys.find(name);
    if (key == m_ssl_prikeys.end()) {
        OVK_LOG("can not find ssl prikey with '%s'", name.c_str());
        return -1;
    }
    ctx.use_private_key(boost::asio::buffer(key->second), boost::asio::ssl::context::pem, ec);
    if (ec) {
        OVK_LOG("ctx.use_private_key with '%s' failed <%d: %s>", name.c_str(), ec.value(),
                ec.message().c_str());
        return -1;
    }
    return 0;
}

int ovkntp::init_client_sslctx(boost::asio::ssl::context& ctx) {
    boost::system::error_code ec;
    // Trust: the system's store (SSL_CERT_FILE and SSL_CERT_DIR apply) and the program's own CA.
    ctx.set_default_verify_paths(ec);
    if (ec) {
        _log_ssl_failure("ctx.set_default_verify_paths", ec);
        return -1;
    }
    // The program's own CA is added next to the system store.
    ctx.add_certificate_authority(boost::asio::buffer(m_ssl_cas), ec);
    if (ec) {
        _log_ssl_failure("ctx.add_certificate_authority", ec);
        return -1;
    }
    // Any chain that leads to a trusted root is accepted, however many intermediates it has (OpenSSL's
    // default depth).
    ctx.set_verify_mode(boost::asio::ssl::verify_peer, ec);
    // Asked for a certificate, the client presents its own with the program's CA as the whole chain.
    ctx.use_certificate_chain(boost::asio::buffer(m_ssl_client_cert + m_ssl_cas), ec);
    if (ec) {
        _log_ssl_failure("ctx.use_certificate_chain", ec);
        return -1;
    }
    ctx.use_private_key(boost::asio::buffer(m_ssl_client_key), boost::asio::ssl::context::pem, ec);
    if (ec) {
        _log_ssl_failure("ctx.use_private_key", ec);
        return -1;
    }
    // The same DH parameters as the server context, and the last step, so a failure here fails the
    // client context like any step before it.
    ctx.use_tmp_dh(boost::asio::buffer(ovktlsmaterial::dh_params_pem()), ec);
    if (ec) {
        _log_ssl_failure("ctx.use_tmp_dh", ec);
        return -1;
    }
    return 0;
}

}  // namespace ovkcppnet
