// Small modules that the framework tests register with their test services.
#include "test_modules.h"

#include <new>

#include "ovksocktcp/ovksock.h"

namespace nettest {

using namespace ovkcppnet;

std::atomic<int> echo_module::released{0};

namespace {

std::mutex g_accepted_lock;
std::vector<std::uint32_t> g_accepted;

}  // namespace

int echo_module::process(ovksession* session) {
    switch (session->na) {
        case naNetworkActionWithAccept: {
            std::lock_guard<std::mutex> lock(g_accepted_lock);
            g_accepted.push_back(session->pool_index);
        }
            return btp()->async_recv_some(session, 1);
        case naNetworkActionWithConnect:
        case naNetworkActionWithSend:
            return btp()->async_recv_some(session, 1);
        case naNetworkActionWithReceive:
            // The received bytes become the bytes to send; the old send buffer takes the next receive.
            session->swap_recv_with_send_of(session);
            return btp()->async_send_body(session);
        default:
            return 0;
    }
}

void echo_module::release(ovksession*) {
    released.fetch_add(1);
}

ovkmodule* echo_module::create(ovkbtp* btp, const std::string& bsid, const std::string& t2,
                               const std::string& note, const std::string& t4) {
    return new (std::nothrow) echo_module(btp, bsid, t2, note, t4);
}

std::vector<std::uint32_t> echo_module::accepted_indexes() {
    std::lock_guard<std::mutex> lock(g_accepted_lock);
    return g_accepted;
}

std::atomic<int> idle_module::made{0};

ovkmodule* idle_module::create(ovkbtp* btp, const std::string& bsid, const std::string& t2,
                               const std::string& note, const std::string& t4) {
    made.fetch_add(1);
    return new (std::nothrow) idle_module(btp, bsid, t2, note, t4);
}

int tag_module::process(ovksession* session) {
    if (session->na == naNetworkActionWithAccept || session->na == naNetworkActionWithConnect) {
        const std::string& tag = bsid();
        if (btp()->packaging_body(session, reinterpret_cast<const unsigned char*>(tag.data()),
                                  static_cast<std::uint32_t>(tag.size()),
                                  static_cast<std::uint32_t>(tag.size())) != 0) {
            return -1;
        }
        return btp()->async_send_body(session);
    }
    return echo_module::process(session);
}

ovkmodule* tag_module::create(ovkbtp* btp, const std::string& bsid, const std::string& t2,
                              const std::string& note, const std::string& t4) {
    return new (std::nothrow) tag_module(btp, bsid, t2, note, t4);
}

int half_close_module::process(ovksession* session) {
    switch (session->na) {
        case naNetworkActionWithAccept:
            session->deliver_eof = true;
            return btp()->async_recv_some(session, 1);
        case naNetworkActionWithReceive:
            if (session->recv_eof) {
                m_eof = true;
                // Nothing of ours is in flight (the echo waits for each send): the FIN follows the data.
                return session->sock()->shutdown(1);
            }
            session->swap_recv_with_send_of(session);
            return btp()->async_send_body(session);
        case naNetworkActionWithSend:
            return m_eof ? 0 : btp()->async_recv_some(session, 1);
        default:
            return 0;
    }
}

ovkmodule* half_close_module::create(ovkbtp* btp, const std::string& bsid, const std::string& t2,
                                     const std::string& note, const std::string& t4) {
    return new (std::nothrow) half_close_module(btp, bsid, t2, note, t4);
}

}  // namespace nettest
