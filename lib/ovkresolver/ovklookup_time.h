// How long the C library may spend on one name before it gives up on name servers that do not answer, as
// resolv.conf's options set it (read with the C library's own parser, so RES_OPTIONS and LOCALDOMAIN count as
// well), kept until resolv.conf changes; none where it asks over TCP only, as it sets no time there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace ovkcppbase {

class ovklookup_time {
  public:
    // The options that decide how long the C library waits.
    struct options {
        // The first wait for a server, in seconds (timeout:), and the rounds over all servers (attempts:).
        int retrans = 5;
        int retry = 2;
        int servers = 1;
        // The search list's entries: each may be tried as well as the name itself.
        int search = 0;
        // use-vc: every query over TCP, where the C library waits as long as the connection stays open.
        bool tcp_only = false;
    };
    // The C library's time where it sets none.
    static constexpr std::chrono::milliseconds no_time_of_its_own = std::chrono::milliseconds::max();

    // The C library's own wait for one server is retrans in the first round, shifted by the server's place
    // and shared among the servers after the first, at least a second. A server that answers one of the two
    // questions (A, AAAA) and drops the other costs two more waits before its answer is taken: one asking
    // the two in turn, one more on a new socket. Every name the search list gives is asked in the same way.
    // Over TCP only: no_time_of_its_own.
    static std::chrono::milliseconds of(const options& o);
    // resolv.conf's options as the C library reads them now; the defaults where it cannot.
    static options read();

    // of(read()), read again only once resolv.conf's identity, size or time of change differs.
    std::chrono::milliseconds current();

  private:
    struct file_stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        timespec changed{};
        bool operator==(const file_stamp& o) const;
    };
    static file_stamp _stamp_now();

    std::mutex m_lock;
    bool m_known = false;
    file_stamp m_stamp;
    std::chrono::milliseconds m_time{0};
};

}  // namespace ovkcppbase
