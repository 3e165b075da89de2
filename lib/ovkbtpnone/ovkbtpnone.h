// The raw-bytes framing: head and body are the same thing, the bytes as they come.
#pragma once

#include "ovkbtpnone/ovkbtp.h"

namespace ovkcppnet {

// Raw framing over ovkbtp: each head operation delegates to its body counterpart, and parsing and
// head building are no-ops returning 0, so packaging_body alone decides what is sent.
class ovkbtpnone : public ovkbtp {
  public:
    explicit ovkbtpnone(ovkntp* ntp);

    // Ignores both database interfaces and always returns 0.
    int init(ovkcppbase::ovkdbi* rdbi, ovkcppbase::ovkdbi* ldbi) override;
    int async_recv_head(ovksession* session, std::uint32_t timeout) override;
    int async_recv_head(ovksession* session) override;
    int async_recv_body(ovksession* session, std::uint32_t timeout) override;
    int async_recv_body(ovksession* session) override;
    // Unlike the body receive, it fills the window right after the head even while a message is
    // continued, and it completes after minlen bytes instead of expected_bodylen.
    int async_recv_some(ovksession* session, std::uint32_t minlen, std::uint32_t timeout) override;
    int async_recv_some(ovksession* session, std::uint32_t minlen) override;
    int unpackaging_head(ovksession* session) override;
    int unpackaging_body(ovksession* session) override;
    int packaging_head(ovksession* session, const std::string& text) override;
    // Returns -1 for a null body with a nonzero length, or for body_len above body_size; otherwise
    // it stores the body with no head.
    int packaging_body(ovksession* session, const unsigned char* body, std::uint32_t body_size,
                       std::uint32_t body_len) override;
    int async_send_head(ovksession* session, std::uint32_t timeout) override;
    int async_send_head(ovksession* session) override;
    int async_send_body(ovksession* session, std::uint32_t timeout) override;
    int async_send_body(ovksession* session) override;
    int async_send_buf(ovksession* session, std::uint32_t timeout) override;
    int async_send_buf(ovksession* session) override;
};

// Factory of the raw framing; null when allocation fails.
ovkbtp* ovkbtpnone_create(ovkntp* ntp);

}  // namespace ovkcppnet
