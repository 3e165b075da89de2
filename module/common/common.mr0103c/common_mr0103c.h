// The outgoing half of the proxy: receives from the target (or the next proxy) and relays every byte to
// the browser session that opened the connection.
#pragma once

#include <memory>
#include <string>

#include "common/common.mr0103s/proxy_relay.h"
#include "ovkmd/ovkmodule.h"

namespace ovkcppnet {
class ovkbtp;
class ovksession;
}  // namespace ovkcppnet

namespace ovkproduct {

class proxy_response_tracker;

class common_mr0103c : public ovkcppnet::ovkmodule {
  public:
    common_mr0103c(ovkcppnet::ovkbtp* btp, const std::string& bsid, const std::string& text2,
                   const std::string& note, const std::string& text4);
    ~common_mr0103c() override;

    int process(ovkcppnet::ovksession* session) override;
    void release(ovkcppnet::ovksession* session) override;
    // Waits for nothing: every step starts an operation or hands bytes over.
    bool never_blocks() const override { return true; }
    // Follows the origin's answers for the browser side from now on (single-level requests, not tunnels).
    // Set by the browser side's connected callback, before this session's first event reaches the module.
    void track_answers(ovkcppnet::ovksession* session, std::shared_ptr<proxy_response_tracker> tracker);

  private:
    int _single_proxy_transfer(ovkcppnet::ovksession* session);
    int _multi_proxy_transfer(ovkcppnet::ovksession* session);
    int _transfer(ovkcppnet::ovksession* session);
    // Hands the received bytes to the browser session and receives again; after the target's end of
    // stream, passes that end on instead.
    int _interacting_with_peer(ovkcppnet::ovksession* session);
    // Starts the receive of the target's next bytes: once they are opaque, the rest of the direction is
    // spliced to the browser session when the transport can, else received into the buffer. On the thread
    // that holds session.
    int _recv_next_data(ovkcppnet::ovksession* session);
    // The origin sent bytes past its answers, or what cannot be followed: once what went before them is
    // handed over, the connection ends (the browser's with it only when an answer is under way).
    int _end_unfollowable(ovkcppnet::ovksession* session);

    bool single_mode;
    proxy_relay::receive_state m_recv;
    // The target has shut its sending side down / the browser side has been shut down after it.
    bool m_target_eof = false;
    bool m_eof_passed = false;
    std::shared_ptr<proxy_response_tracker> m_tracker;
    // The origin sent bytes past its answers, or what the proxy cannot follow: the connection ends once
    // what went before is passed on.
    bool m_unfollowable = false;
};

// Factory registered for the client-side proxy route; null when memory is short.
ovkcppnet::ovkmodule* common_mr0103c_create(ovkcppnet::ovkbtp* btp, const std::string& bsid,
                                            const std::string& text2, const std::string& note,
                                            const std::string& text4);

}  // namespace ovkproduct
