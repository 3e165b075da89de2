// A host-name lookup run on one io_context: the context waits on the lookup's descriptors and its own
// time-outs, and the lookup lives only while its owner holds it, so a cancel, a Stop or the program's exit
// drops it at once and never waits for a name server that does not answer.
#include "ovkntp/ovkasyncresolver.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <chrono>

#include "ovkdbglog/ovkdbglog.h"

namespace ovkcppnet {

namespace {

// Rounds of handing ready descriptors over before the rest waits for the next turn of the context.
constexpr int k_rounds = 8;

}  // namespace

ovkasyncresolver::ovkasyncresolver(boost::asio::io_context& ioc, handler done)
    : m_ioc(ioc), m_timer(ioc), m_done(std::move(done)) {}

std::shared_ptr<ovkasyncresolver> ovkasyncresolver::start(boost::asio::io_context& ioc,
                                                          const std::string& host, std::uint16_t port,
                                                          handler done) {
    std::shared_ptr<ovkasyncresolver> self(new ovkasyncresolver(ioc, std::move(done)));
    ovkasyncresolver* raw = self.get();
    self->m_lookup = std::make_unique<ovkcppbase::ovkresolver>(
        host, port, AF_UNSPEC,
        [raw](int fd, bool readable, bool writable) { raw->_watch(fd, readable, writable); });
    self->_post_service();
    return self;
}

ovkasyncresolver::~ovkasyncresolver() {
    // The lookup tells which descriptors it closes while it goes, so each is released first.
    m_lookup.reset();
    for (auto& entry : m_watched) _release(entry.second);
    boost::system::error_code ec;
    m_timer.cancel(ec);
}

void ovkasyncresolver::_watch(int fd, bool readable, bool writable) {
    if (!readable && !writable) {
        const auto it = m_watched.find(fd);
        if (it == m_watched.end()) return;
        _release(it->second);
        m_watched.erase(it);
        return;
    }
    _watched& w = m_watched[fd];
    if (w.descriptor) return;
    try {
        w.descriptor = std::make_unique<boost::asio::posix::stream_descriptor>(m_ioc, fd);
        w.generation = ++m_next_generation;
    } catch (const std::exception& e) {
        OVK_LOG("the resolver's descriptor %d cannot be waited on <%s>", fd, e.what());
        m_watched.erase(fd);
        m_broken = true;
    }
}

void ovkasyncresolver::_release(_watched& w) {
    // The descriptor is the lookup's to close: the context only lets go of it (its waits end as aborted).
    if (w.descriptor && w.descriptor->is_open()) (void)w.descriptor->release();
}

void ovkasyncresolver::_service() {
    if (!m_lookup) return;
    std::vector<pollfd> fds;
    for (int round = 0; round < k_rounds; ++round) {
        if (m_broken || m_lookup->done()) return _finish();
        fds.clear();
        m_lookup->poll_set(fds);
        if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) break;
        m_lookup->process_ready(fds);
        if (round + 1 == k_rounds) {
            // Still busy: go on after the context's other work.
            return _post_service();
        }
    }
    if (m_broken || m_lookup->done()) return _finish();
    fds.clear();
    m_lookup->poll_set(fds);
    for (const pollfd& p : fds) {
        const auto it = m_watched.find(p.fd);
        if (it == m_watched.end()) continue;
        _do_wait(p.fd, it->second, p.events);
    }
    _do_timer();
}

void ovkasyncresolver::_post_service() {
    boost::asio::post(m_ioc, [weak = weak_from_this()] {
        if (auto me = weak.lock()) me->_service();
    });
}

void ovkasyncresolver::_do_wait(int fd, _watched& w, short events) {
    using wait_type = boost::asio::posix::descriptor_base::wait_type;
    const auto start = [&](bool read) {
        w.descriptor->async_wait(
            read ? wait_type::wait_read : wait_type::wait_write,
            [weak = weak_from_this(), fd, generation = w.generation, read](const boost::system::error_code&) {
                if (auto me = weak.lock()) me->_on_ready(fd, generation, read);
            });
    };
    if ((events & POLLIN) != 0 && !w.reading) {
        w.reading = true;
        start(true);
    }
    if ((events & POLLOUT) != 0 && !w.writing) {
        w.writing = true;
        start(false);
    }
}

void ovkasyncresolver::_on_ready(int fd, std::uint64_t generation, bool read) {
    // A wait of a descriptor the lookup has closed (its number may be in use again) is of no interest.
    const auto it = m_watched.find(fd);
    if (it == m_watched.end() || it->second.generation != generation || !m_lookup) return;
    (read ? it->second.reading : it->second.writing) = false;
    _service();
}

void ovkasyncresolver::_do_timer() {
    const int ms = m_lookup->timeout_ms();
    if (ms < 0) return;
    m_timer.expires_after(std::chrono::milliseconds(ms));
    m_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (auto me = weak.lock()) me->_on_timer(ec);
    });
}

void ovkasyncresolver::_on_timer(const boost::system::error_code& ec) {
    if (ec || !m_lookup || m_lookup->done()) return;
    m_lookup->process(-1, -1);
    _service();
}

void ovkasyncresolver::_finish() {
    if (!m_lookup) return;
    const endpoint_list endpoints = m_lookup->endpoints();
    const std::string error = m_broken ? "the resolver cannot wait" : m_lookup->error();
    handler done = std::move(m_done);
    m_done = nullptr;
    m_lookup.reset();
    boost::system::error_code ec;
    m_timer.cancel(ec);
    if (done) done(endpoints, error);
}

}  // namespace ovkcppnet
