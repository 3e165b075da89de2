// The HTTP framing: receive and send windows over the session's buffers for the HTTP transport.
#include "ovkbtphttp/ovkbtphttp.h"

#include <new>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkntp/ovkntp.h"
#include "ovksession/ovksession.h"

namespace ovkcppnet {

// Uses nothrow new, so a failed allocation returns null instead of throwing.
ovkbtp* ovkbtphttp_create(ovkntp* ntp) {
    return new (std::nothrow) ovkbtphttp(ntp);
}

ovkbtphttp::ovkbtphttp(ovkntp* ntp) : ovkbtp(ntp) {
    m_name = "ovkbtphttp";
}

// Both database handles are ignored; this always succeeds.
int ovkbtphttp::init(ovkcppbase::ovkdbi*, ovkcppbase::ovkdbi*) {
    return 0;
}

int ovkbtphttp::async_recv_head(ovksession* session, std::uint32_t timeout) {
    // The mark is set before the read is issued, so it is already in place when the read
    // completes.
    session->recving_data_mark = 1;
    // The window is sized by the session's recv_headlen.
    const window w = recv_window(session, session->recv_headlen);
    if (ntp()->async_recv(session, w.data, w.size, 0, timeout) != 0) {
        OVK_LOG("this->ntp()->async_recv failed");
        return -1;
    }
    return 0;
}

int ovkbtphttp::async_recv_head(ovksession* session) {
    // The overloads without a time-out use the transport's recv_timeout or send_timeout and add a
    // log line when the call fails.
    if (async_recv_head(session, ntp()->recv_timeout) != 0) {
        OVK_LOG("this->async_recv_head failed");
        return -1;
    }
    return 0;
}

int ovkbtphttp::async_recv_body(ovksession* session, std::uint32_t timeout) {
    session->recving_data_mark = 2;
    const window w = body_window(session);
    // expected_bodylen is narrowed to 32 bits and passed as the length the transport reads.
    if (ntp()->async_recv(session, w.data, w.size, static_cast<std::uint32_t>(session->expected_bodylen),
                          timeout) != 0) {
        OVK_LOG("this->ntp()->async_recv failed");
        return -1;
    }
    return 0;
}

int ovkbtphttp::async_recv_body(ovksession* session) {
    if (async_recv_body(session, ntp()->recv_timeout) != 0) {
        OVK_LOG("this->async_recv_body failed");
        return -1;
    }
    return 0;
}

int ovkbtphttp::async_recv_some(ovksession* session, std::uint32_t minlen, std::uint32_t timeout) {
    // Same body window as async_recv_body, but minlen is passed through and no body length is
    // given.
    const window w = body_window(session);
    if (ntp()->async_recv_some(session, w.data, w.size, minlen, timeout) != 0) {
        OVK_LOG("this->ntp()->async_recv failed");
        return -1;
    }
    return 0;
}

int ovkbtphttp::async_recv_some(ovksession* session, std::uint32_t minlen) {
    if (async_recv_some(session, minlen, ntp()->recv_timeout) != 0) {
        OVK_LOG("this->async_recv_some failed");
        return -1;
    }
    return 0;
}

// The four packaging steps do nothing and always return 0.
int ovkbtphttp::unpackaging_head(ovksession*) {
    return 0;
}

int ovkbtphttp::unpackaging_body(ovksession*) {
    return 0;
}

int ovkbtphttp::packaging_head(ovksession*, const std::string&) {
    return 0;
}

int ovkbtphttp::packaging_body(ovksession*, const unsigned char*, std::uint32_t, std::uint32_t) {
    return 0;
}

int ovkbtphttp::async_send_head(ovksession* session, std::uint32_t timeout) {
    // send_window gets the mark and the time-out, and its result is returned without an extra log
    // line.
    return send_window(session, 1, timeout);
}

int ovkbtphttp::async_send_head(ovksession* session) {
    if (async_send_head(session, ntp()->send_timeout) != 0) {
        OVK_LOG("this->async_send_head failed");
        return -1;
    }
    return 0;
}

int ovkbtphttp::async_send_body(ovksession* session, std::uint32_t timeout) {
    return send_window(session, 2, timeout);
}

int ovkbtphttp::async_send_body(ovksession* session) {
    if (async_send_body(session, ntp()->send_timeout) != 0) {
        OVK_LOG("this->async_send_body failed");
        return -1;
    }
    return 0;
}

int ovkbtphttp::async_send_buf(ovksession* session, std::uint32_t timeout) {
    return send_window(session, 4, timeout);
}

int ovkbtphttp::async_send_buf(ovksession* session) {
    if (async_send_buf(session, ntp()->send_timeout) != 0) {
        OVK_LOG("this->async_send_buf failed");
        return -1;
    }
    return 0;
}

}  // namespace ovkcppnet
