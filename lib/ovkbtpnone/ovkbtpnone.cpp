// The raw-bytes framing: receive and send windows over the session's buffers.
#include "ovkbtpnone/ovkbtpnone.h"

#include <new>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkntp/ovkntp.h"
#include "ovksession/ovksession.h"

namespace ovkcppnet {

// The nothrow form of new returns null on allocation failure instead of throwing; ovkbtp's virtual
// destructor lets the caller delete the object through the base pointer.
ovkbtp* ovkbtpnone_create(ovkntp* ntp) {
    return new (std::nothrow) ovkbtpnone(ntp);
}

ovkbtpnone::ovkbtpnone(ovkntp* ntp) : ovkbtp(ntp) {
    m_name = "ovkbtpnone";
}

// This framing has no state to set up, so both database interfaces are ignored and init always
// succeeds.
int ovkbtpnone::init(ovkcppbase::ovkdbi*, ovkcppbase::ovkdbi*) {
    return 0;
}

// The raw framing has no separate head, so a head receive is simply a body receive into the same
// window.
int ovkbtpnone::async_recv_head(ovksession* session, std::uint32_t timeout) {
    if (async_recv_body(session, timeout) != 0) {
        OVK_LOG("this->async_recv_body failed");
        return -1;
    }
    return 0;
}

int ovkbtpnone::async_recv_head(ovksession* session) {
    if (async_recv_head(session, ntp()->recv_timeout) != 0) {
        OVK_LOG("this->async_recv_head failed");
        return -1;
    }
    return 0;
}

int ovkbtpnone::async_recv_body(ovksession* session, std::uint32_t timeout) {
    // Mark 2 is the one mark every receive of this framing sets, the raw receive of some bytes
    // included.
    session->recving_data_mark = 2;
    const window w = body_window(session);
    // Asks for expected_bodylen bytes, narrowed to 32 bits, with the window's size passed as the
    // room the buffer has left.
    if (ntp()->async_recv(session, w.data, w.size, static_cast<std::uint32_t>(session->expected_bodylen),
                          timeout) != 0) {
        OVK_LOG("this->ntp()->async_recv failed");
        return -1;
    }
    return 0;
}

int ovkbtpnone::async_recv_body(ovksession* session) {
    if (async_recv_body(session, ntp()->recv_timeout) != 0) {
        OVK_LOG("this->async_recv_body failed");
        return -1;
    }
    return 0;
}

int ovkbtpnone::async_recv_some(ovksession* session, std::uint32_t minlen, std::uint32_t timeout) {
    session->recving_data_mark = 2;
    // The head window, also while continuing: raw receives always start behind the head.
    const window w = recv_window(session, session->recv_headlen);
    if (ntp()->async_recv_some(session, w.data, w.size, minlen, timeout) != 0) {
        OVK_LOG("this->ntp()->async_recv failed");
        return -1;
    }
    return 0;
}

int ovkbtpnone::async_recv_some(ovksession* session, std::uint32_t minlen) {
    if (async_recv_some(session, minlen, ntp()->recv_timeout) != 0) {
        OVK_LOG("this->async_recv_some failed");
        return -1;
    }
    return 0;
}

// Raw bytes carry no framing to parse or build, so both unpackaging steps and packaging_head
// succeed without touching the session.
int ovkbtpnone::unpackaging_head(ovksession*) {
    return 0;
}

int ovkbtpnone::unpackaging_body(ovksession*) {
    return 0;
}

int ovkbtpnone::packaging_head(ovksession*, const std::string&) {
    return 0;
}

int ovkbtpnone::packaging_body(ovksession* session, const unsigned char* body, std::uint32_t body_size,
                               std::uint32_t body_len) {
    // A null body is accepted only together with length 0, which lets an empty message be
    // packaged.
    if (body == nullptr && body_len != 0) {
        OVK_LOG("invalid parameter[body is NULL and body_len is '%u']", body_len);
        return -1;
    }
    // body_size is how much the source holds and body_len how many bytes to send; size 10 with
    // length 12 is rejected.
    if (body_size < body_len) {
        OVK_LOG("invalid parameter[body_size '%u' is less than body_len '%u']", body_size, body_len);
        return -1;
    }
    // With no head, send_headlen 0 makes the send window start at the beginning of the buffer, so
    // send_window sends exactly the body stored below.
    session->send_headlen = 0;
    if (session->set_send_body(body, body_size, body_len) != 0) {
        OVK_LOG("session->set_send_body failed");
        return -1;
    }
    return 0;
}

// As with receiving, a head send is a body send.
int ovkbtpnone::async_send_head(ovksession* session, std::uint32_t timeout) {
    if (async_send_body(session, timeout) != 0) {
        OVK_LOG("this->async_send_body failed");
        return -1;
    }
    return 0;
}

int ovkbtpnone::async_send_head(ovksession* session) {
    if (async_send_head(session, ntp()->send_timeout) != 0) {
        OVK_LOG("this->async_send_head failed");
        return -1;
    }
    return 0;
}

int ovkbtpnone::async_send_body(ovksession* session, std::uint32_t timeout) {
    // Body and whole-buffer sends share this window and mark 2, because the buffer holds nothing
    // but the body.
    return send_window(session, 2, timeout);
}

int ovkbtpnone::async_send_body(ovksession* session) {
    if (async_send_body(session, ntp()->send_timeout) != 0) {
        OVK_LOG("this->async_send_body failed");
        return -1;
    }
    return 0;
}

int ovkbtpnone::async_send_buf(ovksession* session, std::uint32_t timeout) {
    return send_window(session, 2, timeout);
}

int ovkbtpnone::async_send_buf(ovksession* session) {
    if (async_send_buf(session, ntp()->send_timeout) != 0) {
        OVK_LOG("this->async_send_buf failed");
        return -1;
    }
    return 0;
}

}  // namespace ovkcppnet
