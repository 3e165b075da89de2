// The HTTP fetch module: one GET on an outgoing session of the HTTP client service, whose 2xx response
// body is left in the session's receive buffer for the caller's close callback.
#pragma once

#include <string>

#include "common/util/http_request_steps.h"
#include "ovkmd/ovkmodule.h"

namespace ovkcppnet {
class ovkbtp;
class ovksession;
}  // namespace ovkcppnet

namespace ovkproduct {

// How a caller uses it: create_async_request(host, port, "nsid.mng.http", "0x01-0x01-c", 0, target, ...,
// close callback). In the close callback errcode 0 means a complete 2xx response whose body is the
// receive buffer from recv_headlen on, recv_bodylen bytes; otherwise errcode and errstr say what failed
// (a status other than 2xx: -1 and "http response failed with return code '<status>'"; a time-out: 10060).
class common_mr0101c : public ovkcppnet::ovkmodule {
  public:
    common_mr0101c(ovkcppnet::ovkbtp* btp, const std::string& bsid, const std::string& text2,
                   const std::string& note, const std::string& text4);
    ~common_mr0101c() override;

    // One event of the session, by its step: 1 connect, 2 request sent, 3 head or body received.
    // The thread that holds the session.
    int process(ovkcppnet::ovksession* session) override;
    void release(ovkcppnet::ovksession* session) override;
    // Waits for nothing: each step starts one operation.
    bool never_blocks() const override { return true; }

  private:
    int _send_download_request(ovkcppnet::ovksession* session);
    int _recv_response_head(ovkcppnet::ovksession* session);
    int _recv_response_body(ovkcppnet::ovksession* session);

    http_request_steps::progress m_progress;
};

// Factory registered for route "0x01-0x01-c"; null when memory is short.
ovkcppnet::ovkmodule* common_mr0101c_create(ovkcppnet::ovkbtp* btp, const std::string& bsid,
                                            const std::string& text2, const std::string& note,
                                            const std::string& text4);

}  // namespace ovkproduct
