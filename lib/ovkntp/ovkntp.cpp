// The transport base: default time-out forms, flag handling and the session pool.
#include "ovkntp/ovkntp.h"

#include "ovkdbglog/ovkdbglog.h"
#include "ovksocktcp/ovksock.h"

namespace ovkcppnet {

ovkntp::ovkntp(std::uint32_t iocp_size) : m_iocp(iocp_size) { m_sessions.emplace_back(); }

ovkntp::~ovkntp() {
    m_iocp.stop();
    clear_sessions();
}

ovksession* ovkntp::async_connect(const std::string& bsid, const std::string& target, const std::string& ipaddr,
                                  std::uint16_t port, int kind, std::uint32_t index, std::uint64_t value,
                                  std::uint64_t value1, ovksession* psession, bool pclosec, bool flag,
                                  session_callback connected, session_callback closed) {
    ovksession* session = async_connect(bsid, target, ipaddr, port, kind, index, value, value1, psession, pclosec,
                                        flag, std::move(connected), std::move(closed), connect_timeout);
    if (session == nullptr) OVK_LOG("this->async_connect failed");
    return session;
}

int ovkntp::async_send(ovksession* session, const unsigned char* buf, std::uint32_t bufsize, std::uint32_t buflen) {
    if (async_send(session, buf, bufsize, buflen, send_timeout) != 0) {
        OVK_LOG("this->async_send failed");
        return -1;
    }
    return 0;
}

int ovkntp::async_recv(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t recvlen) {
    if (async_recv(session, buf, bufsize, recvlen, recv_timeout) != 0) {
        OVK_LOG("this->async_recv failed");
        return -1;
    }
    return 0;
}

int ovkntp::async_recv_some(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t minlen) {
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

int ovkntp::_take_flag(ovksession* session, int na, std::uint64_t& stamp) {
    stamp = steady_now_ns();
    if (!session->test_set_async_flag(na, 0, stamp)) {
        OVK_LOG("session->test_set_async_flag '%llu' return false", static_cast<unsigned long long>(stamp));
        return -1;
    }
    return 0;
}

bool ovkntp::_give_flag(ovksession* session, ovksock* sock, int na, std::uint64_t stamp) {
    sock->_disarm(na);
    return session->test_set_async_flag(na, stamp, 0);
}

std::vector<std::uint16_t> ovkntp::listen_ports() const { return m_listen_ports; }

void ovkntp::add_session(ovksession* session) {
    std::lock_guard<std::recursive_mutex> lock(m_sessions_mutex);
    session->pool_index = static_cast<std::uint32_t>(m_sessions.size());
    m_sessions.emplace_back(session);
}

ovksession* ovkntp::take_session() {
    std::lock_guard<std::recursive_mutex> lock(m_sessions_mutex);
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
        const bool abort = session->errcode.load() == ovksession::timeout_errcode || sock->aborted();
        sock->release(abort, m_iocp.running());
        session->set_sock(nullptr);
        counted_role = session->nr == nrNetworkRoleWithClient ? 2 : 1;
    }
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
    for (auto& slot : m_sessions) out.push_back(slot.get());
}

}  // namespace ovkcppnet
