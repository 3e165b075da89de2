// The plain TCP socket object: endpoint texts and cancel of its TCP socket.
#include "ovksocktcp/ovksocktcp.h"

#include "ovkdbglog/ovkdbglog.h"

namespace ovkcppnet {

ovksocktcp::ovksocktcp(boost::asio::io_context& ioc) : ovksock(ioc), m_tcp_socket(ioc) {}

// The error_code overloads keep a socket that was never opened, or was already closed by a
// release, from throwing out of the destructor; any failure is ignored.
ovksocktcp::~ovksocktcp() {
    boost::system::error_code ec;
    m_tcp_socket.shutdown(boost::asio::socket_base::shutdown_both, ec);
    m_tcp_socket.close(ec);
}

int ovksocktcp::init_local_endpoint() {
    boost::system::error_code ec;
    // Either failure logs and returns -1, and local_ipaddr and local_port change only once both
    // the endpoint and its text are read.
    const auto ep = m_tcp_socket.local_endpoint(ec);
    if (ec) {
        OVK_LOG("m_tcp_socket.local_endpoint failed with <%d: %s>", ec.value(), ec.message().c_str());
        return -1;
    }
    std::string text = ep.address().to_string(ec);
    if (ec) {
        OVK_LOG("m_tcp_socket.local_endpoint.address().to_string failed with <%d: %s>", ec.value(),
                ec.message().c_str());
        return -1;
    }
    local_ipaddr = std::move(text);
    local_port.store(ep.port());
    return 0;
}

int ovksocktcp::init_remote_endpoint() {
    boost::system::error_code ec;
    const auto ep = m_tcp_socket.remote_endpoint(ec);
    // A set error code whose value is 0 becomes -1, so the result is nonzero exactly when the read
    // failed.
    if (ec) return ec.value() != 0 ? ec.value() : -1;
    std::string text = ep.address().to_string(ec);
    if (ec) return ec.value() != 0 ? ec.value() : -1;
    remote_ipaddr = std::move(text);
    remote_port.store(ep.port());
    return 0;
}

// Returning false makes the base's _cancel_now give up on the stream and close the socket.
bool ovksocktcp::_cancel_stream() {
    boost::system::error_code ec;
    m_tcp_socket.cancel(ec);
    if (ec) {
        OVK_LOG("m_tcp_socket.cancel failed <%d: %s>", ec.value(), ec.message().c_str());
        return false;
    }
    return true;
}

}  // namespace ovkcppnet
