// The framing base: the receive and send windows over a session's buffers, shared by both framings.
#include "ovkbtpnone/ovkbtp.h"

#include "ovkdbglog/ovkdbglog.h"
#include "ovkntp/ovkntp.h"
#include "ovksession/ovksession.h"

namespace ovkcppnet {

// Clamps offset to the capacity, so an offset past the end gives an empty window at the block's
// end and never a pointer beyond it; with capacity 4096 and offset 5000 the result is data =
// buffer + 4096, size 0.
ovkbtp::window ovkbtp::recv_window(ovksession* session, std::uint32_t offset) {
    const std::uint32_t cap = session->recv_capacity();
    return {session->recv_buf() + (offset < cap ? offset : cap), cap > offset ? cap - offset : 0};
}

ovkbtp::window ovkbtp::body_window(ovksession* session) {
    // While a message is continued, the new bytes go after the head and the body already held;
    // head 16 and body 100 give offset 116.
    const std::uint32_t offset =
        session->is_recving_more ? session->recv_headlen + session->recv_bodylen : session->recv_headlen;
    return recv_window(session, offset);
}

int ovkbtp::send_window(ovksession* session, int mark, std::uint32_t timeout) {
    // The mark is stored before the transport is asked to send, so it is already set while the
    // send is in flight.
    session->sending_data_mark.store(mark);
    const std::uint32_t offset = session->send_headlen;
    const std::uint32_t cap = session->send_capacity();
    // Same clamping as recv_window; room is the space the transport may use, while send_bodylen is
    // how many bytes of it to send.
    const std::uint32_t room = cap > offset ? cap - offset : 0;
    if (ntp()->async_send(session, session->send_buf() + (offset < cap ? offset : cap), room,
                          session->send_bodylen, timeout) != 0) {
        OVK_LOG("this->ntp()->async_send failed");
        return -1;
    }
    return 0;
}

}  // namespace ovkcppnet
