// How long the C library may spend on one name before it gives up on name servers that do not answer, as
// resolv.conf's options set it (read with the C library's own parser, so RES_OPTIONS and LOCALDOMAIN count as
// well), kept until resolv.conf changes; none where it asks over TCP only, as it sets no time there.
#include "ovkresolver/ovklookup_time.h"

#include <netinet/in.h>
#include <resolv.h>
#include <sys/stat.h>

#include <algorithm>

namespace ovkcppbase {

namespace {

constexpr const char* k_resolv_conf = "/etc/resolv.conf";

}  // namespace

std::chrono::milliseconds ovklookup_time::of(const options& o) {
    if (o.tcp_only) return no_time_of_its_own;
    const int servers = std::max(o.servers, 1);
    int one_round = 0;
    int longest_wait = 0;
    for (int server = 0; server < servers; ++server) {
        int seconds = o.retrans << std::min(server, 16);
        if (server > 0) seconds /= servers;
        seconds = std::max(seconds, 1);
        one_round += seconds;
        longest_wait = std::max(longest_wait, seconds);
    }
    const int per_name = one_round * std::max(o.retry, 0) + 2 * longest_wait;
    return std::chrono::seconds(per_name * (std::max(o.search, 0) + 1));
}

ovklookup_time::options ovklookup_time::read() {
    options o;
    struct __res_state state {};
    if (::res_ninit(&state) != 0) return o;
    o.retrans = state.retrans;
    o.retry = state.retry;
    o.servers = state.nscount;
    o.tcp_only = (state.options & RES_USEVC) != 0;
    while (o.search < MAXDNSRCH && state.dnsrch[o.search] != nullptr) ++o.search;
    ::res_nclose(&state);
    return o;
}

bool ovklookup_time::file_stamp::operator==(const file_stamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
}

ovklookup_time::file_stamp ovklookup_time::_stamp_now() {
    file_stamp s;
    struct stat st {};
    if (::stat(k_resolv_conf, &st) != 0) return s;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.changed = st.st_mtim;
    return s;
}

std::chrono::milliseconds ovklookup_time::current() {
    const file_stamp now = _stamp_now();
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        if (m_known && now == m_stamp) return m_time;
    }
    // Read outside the lock: the file is small, but another caller need not wait for it.
    const std::chrono::milliseconds time = of(read());
    const std::lock_guard<std::mutex> hold(m_lock);
    m_time = time;
    m_stamp = now;
    m_known = true;
    return time;
}

}  // namespace ovkcppbase
