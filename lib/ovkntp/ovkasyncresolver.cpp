// A host-name lookup waited for on one io_context: the context waits on the lookup's descriptor, and on a
// timer for the moments the lookup asks to be looked at again (its bound, a queue that may move on), and the
// lookup lives only while its owner holds it, so a cancel, a Stop or the program's exit drops it at once and
// never waits for a name server that does not answer (the C library's own lookup ends alone, later).
#include "ovkntp/ovkasyncresolver.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkiocp/ovkiocp.h"
#include "platform/rule_assert.h"

namespace ovkcppnet {

ovkasyncresolver::ovkasyncresolver(boost::asio::io_context& ioc, const std::string& host, std::uint16_t port,
                                   handler done)
    : m_ioc(ioc), m_lookup(host, port, AF_UNSPEC), m_wake(ioc), m_timer(ioc), m_done(std::move(done)) {}

std::shared_ptr<ovkasyncresolver> ovkasyncresolver::start(boost::asio::io_context& ioc,
                                                          const std::string& host, std::uint16_t port,
                                                          handler done) {
    OVK_ASSERT_RULE(ovkiocp::owns(ioc), owner_rule);
    std::shared_ptr<ovkasyncresolver> self(new ovkasyncresolver(ioc, host, port, std::move(done)));
    if (self->m_lookup.done()) {
        self->_post_finish();
    } else {
        self->_wait();
    }
    return self;
}

ovkasyncresolver::~ovkasyncresolver() {
    OVK_ASSERT_RULE(ovkiocp::owns(m_ioc), owner_rule);
    // The lookup closes its descriptor when it goes; the context lets go of it first.
    if (m_wake.is_open()) (void)m_wake.release();
}

void ovkasyncresolver::_wait() {
    try {
        m_wake.assign(m_lookup.fd());
    } catch (const std::exception& e) {
        OVK_LOG("the resolver's descriptor %d cannot be waited on <%s>", m_lookup.fd(), e.what());
        m_broken = std::string("the resolver cannot wait: ") + e.what();
        return _post_finish();
    }
    _await();
    _arm_timer();
}

void ovkasyncresolver::_await() {
    m_wake.async_wait(boost::asio::posix::descriptor_base::wait_read,
                      [weak = weak_from_this()](const boost::system::error_code& ec) {
                          if (auto me = weak.lock()) me->_on_ready(ec);
                      });
}

void ovkasyncresolver::_on_ready(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (m_lookup.collect() || ec) return _finish();
    // Not in yet (the descriptor is written only once it is): wait again.
    _await();
    _arm_timer();
}

void ovkasyncresolver::_arm_timer() {
    m_timer.expires_at(m_lookup.check_by());
    m_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (auto me = weak.lock()) me->_on_timer(ec);
    });
}

void ovkasyncresolver::_on_timer(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || !m_done) return;
    if (m_lookup.collect()) return _finish();
    _arm_timer();
}

void ovkasyncresolver::_post_finish() {
    boost::asio::post(m_ioc, [weak = weak_from_this()] {
        if (auto me = weak.lock()) me->_finish();
    });
}

void ovkasyncresolver::_finish() {
    if (!m_done) return;
    handler done = std::move(m_done);
    m_done = nullptr;
    boost::system::error_code ignored;
    m_timer.cancel(ignored);
    if (!m_broken.empty()) return done({}, m_broken, true);
    if (!m_lookup.done()) return done({}, "the resolver's descriptor failed", true);
    done(m_lookup.endpoints(), m_lookup.error(), m_lookup.in_time());
}

}  // namespace ovkcppnet
