// The answers owed on one outgoing connection, between the browser side and the outgoing side.
#include "common/common.mr0103c/proxy_response_tracker.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <utility>

#include "ovkmd/ovkmd.h"
#include "ovksession/ovksession.h"

namespace ovkproduct {

void proxy_response_tracker::expect(std::string_view method, bool upgrade) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_reader.expect(method, upgrade);
    ++m_owed;
}

bool proxy_response_tracker::quiet_or_wait(ovkcppnet::ovksession* waiter, ovkcppnet::ovksession* outgoing,
                                           std::size_t owed) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_owed <= owed || m_ended || outgoing == nullptr) return true;
    // Registered under the lock: a settle or end that follows finds the wait and wakes it.
    m_wait_owed = owed;
    ovkcppnet::ovkmd::wait_for_wake(outgoing, waiter);
    return false;
}

bool proxy_response_tracker::tunnelling() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_reader.tunnelling();
}

bool proxy_response_tracker::unanswered() {
    std::lock_guard<std::mutex> lock(m_lock);
    return !_end_passes_on() && m_reader.outstanding() > 0;
}

std::size_t proxy_response_tracker::outstanding() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_reader.outstanding();
}

std::size_t proxy_response_tracker::left_behind_stray_bytes() {
    std::lock_guard<std::mutex> lock(m_lock);
    // A head still undecided at the end never opened with a status line: stray as well.
    const bool stray = m_reader.stray() || !m_reader.undecided().empty();
    return stray && m_answered > 0 && !_end_passes_on() ? m_reader.outstanding() : 0;
}

std::string proxy_response_tracker::held_back() {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::string(m_reader.undecided());
}

bool proxy_response_tracker::take_turn(std::size_t owed) {
    std::lock_guard<std::mutex> lock(m_lock);
    if ((m_ended && m_end_passes_on) || _end_passes_on() || m_reader.outstanding() != owed) return false;
    m_sealed = true;
    return true;
}

bool proxy_response_tracker::browser_ends_too() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ended && m_end_passes_on;
}

bool proxy_response_tracker::end_passes_on() {
    std::lock_guard<std::mutex> lock(m_lock);
    return _end_passes_on();
}

bool proxy_response_tracker::_end_passes_on() const {
    return m_reader.tunnelling() || m_reader.failed() || m_reader.answer_started();
}

proxy_response_tracker::taken proxy_response_tracker::follow(const unsigned char* data, std::size_t len) {
    std::lock_guard<std::mutex> lock(m_lock);
    taken t;
    t.last = m_sealed;
    if (t.last) return t;
    // The bytes held back last time open data; the reader has them already.
    const std::size_t kept = std::min(m_reader.undecided().size(), len);
    std::size_t at = kept;
    while (at < len && !m_reader.tunnelling()) {
        const proxy_response_reader::result r = m_reader.next(data + at, len - at);
        if (r.what == proxy_response_reader::kind::stray) {
            // What came before them goes on; they go nowhere, nor do the held bytes they began with.
            t.last = true;
            t.passed = at > kept ? at : 0;
            return t;
        }
        if (r.complete) ++m_answered;
        if (r.what == proxy_response_reader::kind::error || r.consumed == 0) {
            // What cannot be followed still goes on as it came; the connection ends after it.
            t.last = true;
            t.passed = len;
            return t;
        }
        at += r.consumed;
    }
    // A head that cannot be told from stray bytes yet waits for the next bytes.
    t.passed = len - m_reader.undecided().size();
    return t;
}

void proxy_response_tracker::settle(ovkcppnet::ovksession* session) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Once the stream is opaque, nothing more is owed in HTTP terms.
        m_owed = m_reader.tunnelling() ? 0 : m_reader.outstanding();
        wake = m_wait_owed && m_owed <= *m_wait_owed;
        if (wake) m_wait_owed.reset();
    }
    if (wake) ovkcppnet::ovkmd::wake_waiters(session);
}

std::string proxy_response_tracker::end_reason() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_end_reason;
}

void proxy_response_tracker::end(ovkcppnet::ovksession* session, bool passes_on) {
    // The origin's own end of stream is named as the HTTP client names it.
    std::string reason = session->errstr();
    if (reason.empty()) {
        reason = boost::beast::http::make_error_code(boost::beast::http::error::end_of_stream).message();
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ended = true;
        m_end_reason = std::move(reason);
        m_end_passes_on = passes_on;
        m_wait_owed.reset();
    }
    ovkcppnet::ovkmd::wake_waiters(session);
}

}  // namespace ovkproduct
