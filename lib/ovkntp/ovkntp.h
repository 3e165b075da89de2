// The abstract transport of one network service: it owns the service's I/O context pool, its session
// pool, the six transport settings, the per-role connection counters and the event callback through
// which every completed operation reaches the dispatcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkiocp/ovkiocp.h"
#include "ovknetsrv/_st_netsrv_conf.h"
#include "ovksession/ovksession.h"

// Logs "<qualified function> failed with session <session>" and saves the log.
#define OVK_LOG_FAILED_WITH_SESSION(session)                                                                 \
    do {                                                                                                     \
        OVK_LOG("%.*s failed with session %p", static_cast<int>(OVK_FUNCTION_NAME.size()),                   \
                OVK_FUNCTION_NAME.data(), static_cast<const void*>(session));                                \
        ::ovkcppbase::ovkdbglog::current()->save();                                                          \
    } while (0)

namespace ovkcppnet {

class ovkmd;

class ovkntp {
public:
    using event_callback = std::function<void(ovksession*, int)>;

    explicit ovkntp(std::uint32_t iocp_size);
    virtual ~ovkntp();
    ovkntp(const ovkntp&) = delete;
    ovkntp& operator=(const ovkntp&) = delete;

    // One listener per (address, port) pair; addrmode 1 pairs the i-th address with the i-th port.
    virtual int listen(const std::vector<std::string>& ipaddrs, const std::vector<std::uint16_t>& ports,
                       int addrmode) = 0;
    virtual int listen(const std::string& ipaddr, std::uint16_t port) = 0;
    // Starts one accept on every listener.
    virtual int async_accept() = 0;
    // Opens an outgoing session; null when it could not be started. The connect event follows on this
    // transport's I/O threads, also when the name does not resolve or the time-out ends the connect.
    virtual ovksession* async_connect(const std::string& bsid, const std::string& target, const std::string& ipaddr,
                                      std::uint16_t port, int kind, std::uint32_t index, std::uint64_t value,
                                      std::uint64_t value1, ovksession* psession, bool pclosec, bool flag,
                                      session_callback connected, session_callback closed,
                                      std::uint32_t timeout) = 0;
    ovksession* async_connect(const std::string& bsid, const std::string& target, const std::string& ipaddr,
                              std::uint16_t port, int kind, std::uint32_t index, std::uint64_t value,
                              std::uint64_t value1, ovksession* psession, bool pclosec, bool flag,
                              session_callback connected, session_callback closed);
    // Sends all buflen bytes from buf; the send event follows.
    virtual int async_send(ovksession* session, const unsigned char* buf, std::uint32_t bufsize, std::uint32_t buflen,
                           std::uint32_t timeout) = 0;
    int async_send(ovksession* session, const unsigned char* buf, std::uint32_t bufsize, std::uint32_t buflen);
    // Receives exactly recvlen bytes into buf; the receive event follows.
    virtual int async_recv(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t recvlen,
                           std::uint32_t timeout) = 0;
    int async_recv(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t recvlen);
    // Receives at least minlen and at most bufsize bytes into buf; the receive event follows.
    virtual int async_recv_some(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t minlen,
                                std::uint32_t timeout) = 0;
    int async_recv_some(ovksession* session, unsigned char* buf, std::uint32_t bufsize, std::uint32_t minlen);
    virtual int async_detect_ssl(ovksession* session, std::uint32_t timeout) = 0;
    int async_detect_ssl(ovksession* session);
    virtual int async_handshake(ovksession* session, std::uint32_t timeout) = 0;
    int async_handshake(ovksession* session);
    // Stops accepting: every listener is closed on its own I/O context. Further accept completions do nothing.
    virtual void close_listeners() = 0;
    virtual void stop() = 0;
    virtual int init() = 0;

    // Session pool.
    void add_session(ovksession* session);
    ovksession* take_session();
    void recycle_session(ovksession* session);
    void clear_sessions();
    void copy_sessions(std::vector<ovksession*>& out);
    session_callback close_callback() const { return m_close_callback; }

    ovkiocp& iocp() { return m_iocp; }
    // Local ports of the listeners, in opening order (a listener asked for port 0 reports the port it got).
    std::vector<std::uint16_t> listen_ports() const;

    // Settings, written by the container at registration.
    std::uint32_t recv_bufsize = 32768;
    std::uint32_t send_bufsize = 65536;
    std::uint32_t connect_timeout = 8;
    std::uint32_t send_timeout = 32;
    std::uint32_t recv_timeout = 32;
    std::uint32_t max_connections = 100;
    std::atomic<std::uint32_t> m_connections[3] = {};
    param_map m_params;
    ovkmd* m_md = nullptr;
    event_callback m_callback;
    session_callback m_close_callback;
    std::uint8_t ssl_on_accept = 0;

protected:
    // The common start of a socket operation: takes the action's flag with a fresh stamp; 0, or -1 after
    // logging when an operation of that action is already in flight.
    int _take_flag(ovksession* session, int na, std::uint64_t& stamp);
    // The common completion: gives the flag back; false when the time-out won it first.
    static bool _give_flag(ovksession* session, ovksock* sock, int na, std::uint64_t stamp);
    std::vector<std::uint16_t> m_listen_ports;

private:
    // Declared first: destroyed last, after the sessions whose sockets live on its contexts.
    ovkiocp m_iocp;
    mutable std::recursive_mutex m_sessions_mutex;
    std::vector<std::unique_ptr<ovksession>> m_sessions;
    std::deque<std::uint32_t> m_free_sessions;
};

}  // namespace ovkcppnet
