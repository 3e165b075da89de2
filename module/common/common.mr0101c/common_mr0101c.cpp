// The HTTP fetch module.
#include "common/common.mr0101c/common_mr0101c.h"

#include <array>
#include <new>

#include "common/util/http_get_request.h"
#include "common/util/http_request_steps.h"
#include "common/util/http_url.h"
#include "ovkbtpnone/ovkbtp.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkmd/ovkmd.h"
#include "ovksession/ovksession.h"
#include "ovksockhttp/ovksockhttp.h"
#include "platform/rule_assert.h"

namespace ovkproduct {

using ovkcppnet::ovksession;
using ovkcppnet::ovksockhttp;

ovkcppnet::ovkmodule* common_mr0101c_create(ovkcppnet::ovkbtp* btp, const std::string& bsid,
                                            const std::string& text2, const std::string& note,
                                            const std::string& text4) {
    return new (std::nothrow) common_mr0101c(btp, bsid, text2, note, text4);
}

common_mr0101c::common_mr0101c(ovkcppnet::ovkbtp* btp, const std::string& bsid, const std::string& text2,
                               const std::string& note, const std::string& text4)
    : ovkcppnet::ovkmodule(btp, bsid, text2, note, text4) {}

common_mr0101c::~common_mr0101c() = default;

void common_mr0101c::release(ovksession*) {}

int common_mr0101c::process(ovksession* session) {
    OVK_ASSERT_RULE(session->held_here(), ovkcppnet::ovksession::held_rule);
    using steps = http_request_steps;
    static constexpr std::array<steps::step<common_mr0101c>, 3> table{{
        {&common_mr0101c::_send_download_request, "this->_send_download_request failed",
         "cannot send the request"},
        {&common_mr0101c::_recv_response_head, "this->_recv_response_head failed",
         "cannot read the answer's head"},
        {&common_mr0101c::_recv_response_body, "this->_recv_response_body failed",
         "cannot read the answer's body"},
    }};
    return steps::run(*this, session, m_progress, table, "invalid");
}

int common_mr0101c::_send_download_request(ovksession* session) {
    auto* sock = static_cast<ovksockhttp*>(session->sock());
    // The port belongs in the Host field unless it is the scheme's default.
    const std::string request = http_get_request::text(
        http_url::host_field(sock->remote_ipaddr, sock->remote_port.load(), sock->is_ssl == 1),
        session->request_target);
    if (request.empty()) {
        OVK_LOG("invalid request target or host for '%s'", sock->remote_ipaddr.c_str());
        session->set_error(-1, "invalid request target");
        return -1;
    }
    return http_request_steps::send(btp(), session, request, "this->btp()->async_send_head failed");
}

int common_mr0101c::_recv_response_head(ovksession* session) {
    if (btp()->async_recv_head(session) != 0) {
        OVK_LOG("this->btp()->async_recv_head failed");
        return -1;
    }
    return 0;
}

int common_mr0101c::_recv_response_body(ovksession* session) {
    auto& parser = static_cast<ovksockhttp*>(session->sock())->response_parser();
    const bool head_only = session->recving_data_mark == 1;
    if (head_only) {
        // An error page is never handed over as the resource that was asked for.
        const unsigned status = parser.get().result_int();
        if (status < 200 || status > 299) {
            OVK_LOG("http response failed with return code '%u'", status);
            session->set_error(-1, "http response failed with return code '" + std::to_string(status) + "'");
            return -1;
        }
    }
    if (parser.is_done()) {
        // After a head read the length is the head's; a message that ended with its head has no body.
        if (head_only) session->recv_bodylen = 0;
        return 0;
    }
    if (session->recving_data_mark == 2) {
        OVK_LOG("invalid session->recving_data_mark %d with res->is_done is false",
                session->recving_data_mark);
        // The body read ended with the receive buffer full and the answer not complete.
        session->set_error(-1, "body exceeds " + std::to_string(session->recv_bodylen) + " bytes");
        return -1;
    }
    // The body's receive event comes back to this step.
    m_progress.stay();
    if (btp()->async_recv_body(session) != 0) {
        OVK_LOG("this->btp()->async_recv_body failed");
        return -1;
    }
    return 0;
}

}  // namespace ovkproduct
