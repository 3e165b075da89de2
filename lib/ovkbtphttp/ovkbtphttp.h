// The HTTP framing: chooses the receive and send windows over a session's buffers and marks what is in
// flight (head 1, body 2, buffer send 4); the HTTP transport does the parsing.
#pragma once

#include "ovkbtpnone/ovkbtp.h"

namespace ovkcppnet {

class ovkbtphttp : public ovkbtp {
  public:
    explicit ovkbtphttp(ovkntp* ntp);

    int init(ovkcppbase::ovkdbi* rdbi, ovkcppbase::ovkdbi* ldbi) override;
    // A message head into the head window (recving_data_mark 1).
    int async_recv_head(ovksession* session, std::uint32_t timeout) override;
    int async_recv_head(ovksession* session) override;
    // The rest of the message into the body window (recving_data_mark 2).
    int async_recv_body(ovksession* session, std::uint32_t timeout) override;
    int async_recv_body(ovksession* session) override;
    // One read into the body window; recving_data_mark is left as it is.
    int async_recv_some(ovksession* session, std::uint32_t minlen, std::uint32_t timeout) override;
    int async_recv_some(ovksession* session, std::uint32_t minlen) override;
    int unpackaging_head(ovksession* session) override;
    int unpackaging_body(ovksession* session) override;
    int packaging_head(ovksession* session, const std::string& text) override;
    int packaging_body(ovksession* session, const unsigned char* body, std::uint32_t body_size,
                       std::uint32_t body_len) override;
    // Each sends send_bodylen bytes of the send window; the head send takes its bytes from the socket
    // object's read buffer (see ovkntphttp::async_send). A buffer send's completion (`sending_data_mark` 4)
    // does not reach the module.
    int async_send_head(ovksession* session, std::uint32_t timeout) override;
    int async_send_head(ovksession* session) override;
    int async_send_body(ovksession* session, std::uint32_t timeout) override;
    int async_send_body(ovksession* session) override;
    int async_send_buf(ovksession* session, std::uint32_t timeout) override;
    int async_send_buf(ovksession* session) override;
};

// Factory of the HTTP framing; null when allocation fails.
ovkbtp* ovkbtphttp_create(ovkntp* ntp);

}  // namespace ovkcppnet
