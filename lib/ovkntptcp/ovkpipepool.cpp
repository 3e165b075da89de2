// The pool of splice pipes.
#include "ovkntptcp/ovkpipepool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "ovkdbglog/ovkdbglog.h"

namespace ovkcppnet {

ovkpipepool::pipe::~pipe() {
    ::close(m_read_end);
    ::close(m_write_end);
}

ovkpipepool& ovkpipepool::instance() {
    // Never destroyed: a transport torn down during the process's exit may still give a pipe back.
    static ovkpipepool* const pool = new ovkpipepool;
    return *pool;
}

std::unique_ptr<ovkpipepool::pipe> ovkpipepool::take() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_in_use >= m_limit) return nullptr;
        ++m_in_use;
        if (!m_idle.empty()) {
            std::unique_ptr<pipe> p = std::move(m_idle.back());
            m_idle.pop_back();
            return p;
        }
    }
    std::unique_ptr<pipe> p = _make();
    if (!p) {
        std::lock_guard<std::mutex> lock(m_lock);
        --m_in_use;
    }
    return p;
}

void ovkpipepool::give_back(std::unique_ptr<pipe> p, bool empty) {
    std::unique_ptr<pipe> closing;
    std::lock_guard<std::mutex> lock(m_lock);
    --m_in_use;
    if (empty && m_idle.size() < idle_kept) {
        m_idle.push_back(std::move(p));
    } else {
        // A pipe with bytes left in it would hand them to the next splice.
        closing = std::move(p);
    }
}

void ovkpipepool::set_limit(std::size_t limit) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_limit = limit;
}

std::size_t ovkpipepool::in_use() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_in_use;
}

std::unique_ptr<ovkpipepool::pipe> ovkpipepool::_make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        OVK_LOG("pipe2 failed <%d: %s>", errno, std::strerror(errno));
        return nullptr;
    }
    // Over the user's pipe budget the pipe may not grow: it keeps the size it has.
    int size = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(pipe_size));
    if (size < 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
    if (size <= 0) {
        OVK_LOG("fcntl(F_GETPIPE_SZ) failed <%d: %s>", errno, std::strerror(errno));
        ::close(fds[0]);
        ::close(fds[1]);
        return nullptr;
    }
    std::unique_ptr<pipe> p(new (std::nothrow) pipe(fds[0], fds[1], static_cast<std::size_t>(size)));
    if (!p) {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    return p;
}

std::size_t ovkpipepool::idle() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_idle.size();
}

}  // namespace ovkcppnet
