// The abstract framing of a service: decides which part of a session's buffers the next receive fills
// and the next send takes, marks what is in flight, and starts the transport's operations for modules.
#pragma once

#include <cstdint>
#include <string>

#include "ovknetsrv/_st_netsrv_conf.h"

namespace ovkcppbase {
class ovkdbi;
}

namespace ovkcppnet {

class ovkntp;
class ovksession;

class ovkbtp {
  public:
    explicit ovkbtp(ovkntp* ntp) : m_ntp(ntp) {}
    virtual ~ovkbtp() = default;
    ovkbtp(const ovkbtp&) = delete;
    ovkbtp& operator=(const ovkbtp&) = delete;

    ovkntp* ntp() const { return m_ntp; }
    const std::string& name() const { return m_name; }

    virtual int init(ovkcppbase::ovkdbi* rdbi, ovkcppbase::ovkdbi* ldbi) = 0;
    // The forms without a time-out take the transport's receive or send time-out.
    virtual int async_recv_head(ovksession* session, std::uint32_t timeout) = 0;
    virtual int async_recv_head(ovksession* session) = 0;
    virtual int async_recv_body(ovksession* session, std::uint32_t timeout) = 0;
    virtual int async_recv_body(ovksession* session) = 0;
    // Receives at least minlen bytes (whatever has arrived when minlen is 1).
    virtual int async_recv_some(ovksession* session, std::uint32_t minlen, std::uint32_t timeout) = 0;
    virtual int async_recv_some(ovksession* session, std::uint32_t minlen) = 0;
    virtual int unpackaging_head(ovksession* session) = 0;
    virtual int unpackaging_body(ovksession* session) = 0;
    virtual int packaging_head(ovksession* session, const std::string& text) = 0;
    virtual int packaging_body(ovksession* session, const unsigned char* body, std::uint32_t body_size,
                               std::uint32_t body_len) = 0;
    virtual int async_send_head(ovksession* session, std::uint32_t timeout) = 0;
    virtual int async_send_head(ovksession* session) = 0;
    // Sends the send buffer's body: send_bodylen bytes after send_headlen.
    virtual int async_send_body(ovksession* session, std::uint32_t timeout) = 0;
    virtual int async_send_body(ovksession* session) = 0;
    virtual int async_send_buf(ovksession* session, std::uint32_t timeout) = 0;
    virtual int async_send_buf(ovksession* session) = 0;

    // The framing's parameters from its record; unread (no framing here takes one).
    param_map m_params;

  protected:
    // A part of the receive block: from offset to the end of its capacity.
    struct window {
        unsigned char* data;
        std::uint32_t size;
    };
    static window recv_window(ovksession* session, std::uint32_t offset);
    // The head window (after recv_headlen), or the continuation window (after the head and the body held)
    // while a message is continued (is_recving_more).
    static window body_window(ovksession* session);
    // Marks the send (sending_data_mark) and sends send_bodylen bytes of the send window (after
    // send_headlen); 0 / -1 (logged).
    int send_window(ovksession* session, int mark, std::uint32_t timeout);

    std::string m_name;

  private:
    ovkntp* m_ntp;
};

}  // namespace ovkcppnet
