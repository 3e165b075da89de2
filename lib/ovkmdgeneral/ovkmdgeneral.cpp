// The general dispatcher handlers.
#include "ovkmdgeneral/ovkmdgeneral.h"

#include <new>
#include <source_location>
#include <string>

#include "ovkbtpnone/ovkbtp.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkmd/ovkmodule.h"
#include "ovkntp/ovkntp.h"
#include "ovksocktcp/ovksock.h"

namespace ovkcppnet {

ovkmd* ovkmdgeneral_create() {
    return new (std::nothrow) ovkmdgeneral;
}

ovkmdgeneral::ovkmdgeneral() {
    m_onaccept = [this](ovksession* s) { onaccept(s); };
    m_onconnect = [this](ovksession* s) { onconnect(s); };
    m_onsend = [this](ovksession* s) { onsend(s); };
    m_onrecv = [this](ovksession* s) { onrecv(s); };
    m_onclose = [this](ovksession* s) { onclose(s); };
    m_onhandshake = [this](ovksession* s) { onhandshake(s); };
    m_ondetectssl = [this](ovksession* s) { ondetectssl(s); };
    m_onnotify = [this](ovksession* s) { onnotify(s); };
    m_onmodule = [this](ovksession* s) { onmodule(s); };
    m_onwake = [this](ovksession* s) { onwake(s); };
}

ovkmdgeneral::~ovkmdgeneral() {
    destroy_server();
}

namespace {

const char* _remote_ipaddr(ovksession* s) {
    return s->sock() ? s->sock()->remote_ipaddr.c_str() : "";
}
int _remote_port(ovksession* s) {
    return s->sock() ? static_cast<int>(s->sock()->remote_port.load()) : 0;
}

// Logs the session's failure as the handler's own line: "<action> '<peer>' <outcome> <code: text>", or the
// session's error alone when there is no action.
void _log_failure(ovksession* s, const char* action, const char* outcome, std::source_location where) {
    const int code = s->errcode.load();
    const std::string err = s->errstr();
    if (action == nullptr) {
        OVK_LOG_AT(where, "session->errcode is '%d' and session->errstr is '%s'", code, err.c_str());
    } else {
        OVK_LOG_AT(where, "%s '%s:%d' %s <%d: %s>", action, _remote_ipaddr(s), _remote_port(s), outcome, code,
                   err.c_str());
    }
}

// Whether the session has failed, which ends the event here (logged). A failed send alone ends only the
// sending direction: a receive that brought bytes, a connect that succeeded and a wake still go on.
bool _event_failed(ovksession* s, const char* action, const char* outcome = "failed",
                   std::source_location where = std::source_location::current()) {
    if (!s->failed()) return false;
    _log_failure(s, action, outcome, where);
    return true;
}

// Whether the session's sending has ended, by its failure or a failed send: no send's completion reaches
// the module any more (logged).
bool _sending_failed(ovksession* s, std::source_location where = std::source_location::current()) {
    if (!s->failed() && !s->send_failed()) return false;
    _log_failure(s, "send to", "failed", where);
    return true;
}

}  // namespace

void ovkmdgeneral::_give_module_event(ovksession* session) {
    // A session whose module side was released in close phase 1 gets no new module.
    if (session->close_time != 0) return;
    if (create_module(session, session->bsid) != 0) {
        OVK_LOG("this->create_module failed");
        session->fail();
        return;
    }
    if (session->module()->process(session) != 0) {
        OVK_LOG("session->module()->process failed");
        session->fail();
    }
}

void ovkmdgeneral::onaccept(ovksession* session) {
    if (_event_failed(session, "accept")) return;
    ovkntp* ntp = btp()->ntp();
    if (ntp->ssl_on_accept == 1) {
        if (ntp->async_handshake(session) != 0) {
            OVK_LOG("session->md()->btp()->ntp()->async_handkeshake failed");
            session->fail();
        }
        return;
    }
    if (btp()->name() == "ovkbtpnone" || btp()->name() == "ovkbtphttp") {
        _give_module_event(session);
        return;
    }
    if (btp()->async_recv_head(session) != 0) {
        OVK_LOG("session->md()->btp()->async_recv_head failed");
        session->fail();
        return;
    }
    session->step.fetch_sub(1);
}

void ovkmdgeneral::onconnect(ovksession* session) {
    if (_event_failed(session, "connect")) return;
    _give_module_event(session);
}

void ovkmdgeneral::onsend(ovksession* session) {
    if (_sending_failed(session)) return;
    // Only what is still in flight besides head and body (the buffer send) holds the module back; a send
    // a peer started meanwhile has its own completion.
    if ((session->sending_data_mark.fetch_and(~3) & ~3) != 0) return;
    _give_module_event(session);
}

void ovkmdgeneral::onrecv(ovksession* session) {
    if (_event_failed(session, "recv from")) return;
    if (session->recving_data_mark == 1) {
        if (btp()->unpackaging_head(session) != 0) {
            OVK_LOG("session->md()->btp()->unpackaging_head failed");
            session->fail();
            return;
        }
        if (session->is_recving_more) {
            if (btp()->async_recv_head(session) != 0) {
                OVK_LOG("session->md()->btp()->async_recv_head failed");
                session->fail();
            }
            return;
        }
        if (session->expected_bodylen != 0) {
            session->step.fetch_sub(1);
            if (btp()->async_recv_body(session) != 0) {
                OVK_LOG("session->md()->btp()->async_recv_body failed");
                session->fail();
            }
            return;
        }
        _give_module_event(session);
        return;
    }
    if (session->recving_data_mark == 2) {
        if (btp()->unpackaging_body(session) != 0) {
            OVK_LOG("session->md()->btp()->unpackaging_body failed");
            session->fail();
            return;
        }
    }
    _give_module_event(session);
}

void ovkmdgeneral::onclose(ovksession*) {}

void ovkmdgeneral::onhandshake(ovksession* session) {
    if (_event_failed(session, "handshake with")) return;
    if (session->nr == nrNetworkRoleWithServer && btp()->ntp()->ssl_on_accept == 1) {
        if (btp()->async_recv_head(session) != 0) {
            OVK_LOG("session->md()->btp()->async_recv_head failed");
            session->fail();
        }
        return;
    }
    _give_module_event(session);
}

void ovkmdgeneral::ondetectssl(ovksession* session) {
    if (_event_failed(session, nullptr)) return;
    _give_module_event(session);
}

void ovkmdgeneral::onnotify(ovksession* session) {
    if (_event_failed(session, nullptr)) return;
    _give_module_event(session);
}

void ovkmdgeneral::onwake(ovksession* session) {
    if (_event_failed(session, "wake of", "after failure")) return;
    _give_module_event(session);
}

void ovkmdgeneral::onmodule(ovksession* session) {
    OVK_LOG("It's failed to here.");
    session->fail();
}

}  // namespace ovkcppnet
