// The plain TCP socket object of a session of the TCP transport.
#pragma once

#include "ovksocktcp/ovksock.h"

namespace ovkcppnet {

class ovksocktcp : public ovksock {
  public:
    explicit ovksocktcp(boost::asio::io_context& ioc);
    ~ovksocktcp() override;

    int init_local_endpoint() override;
    // 0, or the error's code (never 0); logs nothing, its caller does.
    int init_remote_endpoint() override;
    boost::asio::ip::tcp::socket* tcp() override { return &m_tcp_socket; }
    boost::asio::ip::tcp::socket& lowest_layer() override { return m_tcp_socket; }

  protected:
    bool _cancel_stream() override;

  private:
    boost::asio::ip::tcp::socket m_tcp_socket;
};

}  // namespace ovkcppnet
