// The outgoing proxy module: the target-to-browser relay.
#include "common/common.mr0103c/common_mr0103c.h"

#include <new>

#include "common/common.mr0103s/proxy_relay.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "ovksession/ovksession.h"

namespace ovkproduct {

using ovkcppnet::ovksession;

ovkcppnet::ovkmodule* common_mr0103c_create(ovkcppnet::ovkbtp* btp, const std::string& bsid, const std::string& text2,
                                            const std::string& note, const std::string& text4) {
    return new (std::nothrow) common_mr0103c(btp, bsid, text2, note, text4);
}

common_mr0103c::common_mr0103c(ovkcppnet::ovkbtp* btp, const std::string& bsid, const std::string& text2,
                               const std::string& note, const std::string& text4)
    : ovkcppnet::ovkmodule(btp, bsid, text2, note, text4),
      single_mode(ovkcppbase::ovkenv::get_int("proxy.service.mode") == 1) {}

common_mr0103c::~common_mr0103c() = default;

void common_mr0103c::release(ovksession* session) {
    proxy_relay::wake_peer_on_release(session, session->parent_session);
}

int common_mr0103c::process(ovksession* session) {
    if (single_mode) {
        if (_single_proxy_transfer(session) != 0) {
            OVK_LOG("this->_single_proxy_transfer failed");
            return -1;
        }
        return 0;
    }
    if (_multi_proxy_transfer(session) != 0) {
        OVK_LOG("this->_multi_proxy_transfer failed");
        return -1;
    }
    return 0;
}

int common_mr0103c::_single_proxy_transfer(ovksession* session) { return _transfer(session); }

int common_mr0103c::_multi_proxy_transfer(ovksession* session) { return _transfer(session); }

int common_mr0103c::_transfer(ovksession* session) {
    switch (session->na) {
        case ovkcppnet::naNetworkActionWithConnect:
            session->deliver_eof = true;
            m_receiving = true;
            if (proxy_relay::receive(session) != 0) {
                OVK_LOG("this->btp()->async_recv_some failed");
                return -1;
            }
            return 0;
        case ovkcppnet::naNetworkActionWithReceive:
            if (m_receiving) {
                // A wake-up while the receive is still in flight finds nothing else to do.
                if (session->test_async_flag(ovkcppnet::naNetworkActionWithReceive)) return 0;
                m_receiving = false;
                // The target has finished: starting nothing more ends this session, and with it the
                // browser's connection once everything handed over to it is sent.
                if (session->recv_eof) return 0;
            }
            if (_interacting_with_peer(session) != 0) {
                OVK_LOG("this->_interacting_with_peer failed");
                return -1;
            }
            return 0;
        case ovkcppnet::naNetworkActionWithSend:
            proxy_relay::wake_waiters(session, session->parent_session);
            return 0;
        default:
            return 0;
    }
}

int common_mr0103c::_interacting_with_peer(ovksession* session) {
    ovksession* peer = session->parent_session;
    if (peer == nullptr) {
        OVK_LOG("session->parent_session is NULL");
        return -1;
    }
    if (session->recv_bodylen != 0) {
        if (!proxy_relay::lock(peer)) {
            ++session->empty_circle;
            proxy_relay::post_later(session);
            return 0;
        }
        if (session->parent_session != peer) {
            proxy_relay::unlock(peer);
            OVK_LOG("session->parent_session is NULL");
            return -1;
        }
        if (!proxy_relay::ready_or_wait(peer, proxy_relay::waiter_peer, session)) {
            proxy_relay::unlock(peer);
            return 0;
        }
        session->empty_circle = 0;
        const int rc = proxy_relay::send_swapped(session, peer, 0);
        proxy_relay::unlock(peer);
        if (rc != 0) {
            OVK_LOG("this->_transfer_to_peer failed");
            return -1;
        }
        // The browser side has failed: stop reading and let its close end this session.
        if (peer->errcode.load() != 0) return 0;
    }
    m_receiving = true;
    if (proxy_relay::receive(session) != 0) {
        OVK_LOG("this->_recv_next_data failed");
        return -1;
    }
    return 0;
}

}  // namespace ovkproduct
