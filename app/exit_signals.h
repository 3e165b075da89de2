// SIGTERM, SIGINT and SIGHUP (logout, kill, Ctrl-C in a terminal) delivered to the GUI thread as a Qt
// signal: the handler only writes the signal's number into a pipe, which the event loop reads.
#pragma once

#include <signal.h>

#include <QObject>
#include <array>
#include <memory>

class QSocketNotifier;

class exit_signals : public QObject {
    Q_OBJECT

  public:
    // Catches the three signals from now on; the earlier handlers come back when this object goes. A signal
    // that arrives while no event loop runs is delivered once one does. One object at a time; GUI thread.
    explicit exit_signals(QObject* parent = nullptr);
    ~exit_signals() override;
    exit_signals(const exit_signals&) = delete;
    exit_signals& operator=(const exit_signals&) = delete;

    // "SIGTERM", "SIGINT" or "SIGHUP".
    static const char* name(int signo);

  signals:
    void received(int signo);

  private:
    void _read();

    static constexpr std::array<int, 3> k_signals{SIGTERM, SIGINT, SIGHUP};
    int m_read_fd = -1;
    int m_write_fd = -1;
    std::array<struct sigaction, k_signals.size()> m_previous{};
    std::unique_ptr<QSocketNotifier> m_notifier;
};
