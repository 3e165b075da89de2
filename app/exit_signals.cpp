// The session's termination signals, read by the event loop through a self-pipe.
#include "exit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

namespace {

// The pipe's write end for the handler; -1 while no object catches the signals.
std::atomic<int> g_write_fd{-1};

// Async-signal-safe: one write(2), errno kept for the interrupted code.
extern "C" void on_exit_signal(int signo) {
    const int saved = errno;
    const int fd = g_write_fd.load(std::memory_order_relaxed);
    const unsigned char byte = static_cast<unsigned char>(signo);
    if (fd >= 0 && ::write(fd, &byte, 1) < 0) {
        // A full pipe already holds a wake-up for the loop.
    }
    errno = saved;
}

}  // namespace

exit_signals::exit_signals(QObject* parent) : QObject(parent) {
    int fds[2];
    // Non-blocking both ways: a handler never waits on a full pipe, and a read never stalls the loop.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    m_read_fd = fds[0];
    m_write_fd = fds[1];
    g_write_fd.store(m_write_fd, std::memory_order_relaxed);
    m_notifier = std::make_unique<QSocketNotifier>(m_read_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &exit_signals::_read);

    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < k_signals.size(); ++i) ::sigaction(k_signals[i], &action, &m_previous[i]);
}

exit_signals::~exit_signals() {
    if (m_write_fd < 0) return;
    for (std::size_t i = 0; i < k_signals.size(); ++i) ::sigaction(k_signals[i], &m_previous[i], nullptr);
    g_write_fd.store(-1, std::memory_order_relaxed);
    m_notifier.reset();
    ::close(m_read_fd);
    ::close(m_write_fd);
}

const char* exit_signals::name(int signo) {
    switch (signo) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "?";
    }
}

void exit_signals::_read() {
    unsigned char bytes[16];
    ssize_t n;
    while ((n = ::read(m_read_fd, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) emit received(bytes[i]);
    }
}
