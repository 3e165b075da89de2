// The answers owed on one outgoing connection, between the browser side and the outgoing side.
#include "common/common.mr0103c/proxy_response_tracker.h"

#include "ovkmd/ovkmd.h"
#include "ovksession/ovksession.h"

namespace ovkproduct {

void proxy_response_tracker::expect(std::string_view method, bool upgrade) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_reader.expect(method, upgrade);
    ++m_owed;
}

bool proxy_response_tracker::quiet_or_wait(ovkcppnet::ovksession* waiter, std::size_t owed) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_owed <= owed || m_ended) return true;
    // Counted before the wait is visible: the outgoing side may post the waiter at once.
    waiter->async_count.fetch_add(1);
    m_waiter = waiter;
    m_waiter_owed = owed;
    return false;
}

bool proxy_response_tracker::tunnelling() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_reader.tunnelling();
}

bool proxy_response_tracker::follow(const unsigned char* data, std::size_t len) {
    std::lock_guard<std::mutex> lock(m_lock);
    while (len > 0 && !m_reader.tunnelling()) {
        const proxy_response_reader::result r = m_reader.next(data, len);
        if (r.what == proxy_response_reader::kind::error || r.consumed == 0) return false;
        data += r.consumed;
        len -= r.consumed;
    }
    return true;
}

void proxy_response_tracker::settle() {
    ovkcppnet::ovksession* waiter = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Once the stream is opaque, nothing more is owed in HTTP terms.
        m_owed = m_reader.tunnelling() ? 0 : m_reader.outstanding();
        waiter = _take_waiter_if_done();
    }
    _wake(waiter);
}

void proxy_response_tracker::end() {
    ovkcppnet::ovksession* waiter = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ended = true;
        waiter = _take_waiter_if_done();
    }
    _wake(waiter);
}

ovkcppnet::ovksession* proxy_response_tracker::_take_waiter_if_done() {
    if (m_waiter == nullptr || (m_owed > m_waiter_owed && !m_ended)) return nullptr;
    ovkcppnet::ovksession* waiter = m_waiter;
    m_waiter = nullptr;
    return waiter;
}

void proxy_response_tracker::_wake(ovkcppnet::ovksession* waiter) {
    if (waiter != nullptr) waiter->md()->post(waiter, ovkcppnet::naNetworkActionWithReceive);
}

}  // namespace ovkproduct
