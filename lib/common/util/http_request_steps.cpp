// The steps of a client module that sends one GET and reads its answer (the fetch and the download): the
// switch on the session's step and the sending of the request, each module giving its own handlers and
// log texts. Log lines carry the calling module function's name.
#include "common/util/http_request_steps.h"

#include "ovkbtpnone/ovkbtp.h"

namespace ovkproduct {

int http_request_steps::send(ovkcppnet::ovkbtp* btp, ovkcppnet::ovksession* session,
                             const std::string& request, const char* send_failed,
                             std::source_location where) {
    const std::uint32_t room = session->send_body_room();
    if (request.size() > room) {
        OVK_LOG_AT(where, "request head of '%zu' bytes exceeds '%u'", request.size(), room);
        session->set_error(-1, "request head exceeds " + std::to_string(room) + " bytes");
        return -1;
    }
    const auto size = static_cast<std::uint32_t>(request.size());
    if (session->set_send_body(reinterpret_cast<const unsigned char*>(request.data()), size, size) != 0) {
        OVK_LOG_AT(where, "session->set_send_body failed");
        session->set_error(-1, "no memory for the request head");
        return -1;
    }
    if (btp->async_send_body(session) != 0) {
        OVK_LOG_AT(where, "%s", send_failed);
        return -1;
    }
    return 0;
}

}  // namespace ovkproduct
