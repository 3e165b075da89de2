// One network connection of a service: buffers, flags, error state, close record and reset.
#include "ovksession/ovksession.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkmd/ovkmodule.h"
#include "ovksocktcp/ovksock.h"
#include "ovkstring/ovkstring.h"

namespace ovkcppnet {

// Turns an action code into the name that dump prints; any code outside the listed actions prints
// as "unknown".
const char* na_name(int na) {
    switch (na) {
        case naNetworkActionWithConnect:
            return "connect";
        case naNetworkActionWithSend:
            return "send";
        case naNetworkActionWithReceive:
            return "receive";
        case naNetworkActionWithAccept:
            return "accept";
        case naNetworkActionWithClose:
            return "close";
        case naNetworkActionWithHandshake:
            return "handshake";
        case naNetworkActionWithDetectSsl:
            return "detect_ssl";
        case naNetworkActionWithCustomMsg:
            return "custom_msg";
        case naNetworkActionWithWake:
            return "wake";
        default:
            return "unknown";
    }
}

// Turns a role code into the name that dump and save_dbglog print; any other value prints as
// "unknown".
const char* nr_name(int nr) {
    switch (nr) {
        case nrNetworkRoleWithServer:
            return "server";
        case nrNetworkRoleWithClient:
            return "client";
        default:
            return "unknown";
    }
}

// Nanoseconds on the steady clock, which only moves forward, so differences between two readings
// are durations that a change of the wall clock cannot disturb.
std::uint64_t steady_now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Runs reset so that a new session starts from the same defaults as one that is reused.
ovksession::ovksession() {
    reset();
}

ovksession::~ovksession() = default;

void ovksession::set_module(std::unique_ptr<ovkmodule> module) {
    m_module = std::move(module);
}

// Grows the send or receive block to bufsize and never shrinks it: a bufsize within the capacity
// returns 0 with nothing changed. Over max_bufsize, or when allocation fails, it returns -1 and
// the old block stays. For example, with capacity 100, a head of 10 and a body of 20, growing to
// 256 copies the 30 held bytes into the new block.
int ovksession::_grow(bool send, std::uint32_t bufsize) {
    if (bufsize > max_bufsize) {
        OVK_LOG("invalid parameter[bufsize '%u' is greater than max_bufsize '%u']", bufsize, max_bufsize);
        return -1;
    }
    std::uint32_t& capacity = send ? m_send_capacity : m_recv_capacity;
    std::unique_ptr<unsigned char[]>& data = send ? m_send_data : m_recv_data;
    if (bufsize <= capacity) return 0;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[bufsize]);
    if (!block) {
        OVK_LOG("new(nothrow) u_char[%u] failed", bufsize);
        return -1;
    }
    // The sum is taken in 64 bits so that it cannot wrap. The copy is capped at the old capacity
    // so that it never reads past the old block.
    const std::uint64_t held =
        send ? std::uint64_t{send_headlen} + send_bodylen : std::uint64_t{recv_headlen} + recv_bodylen;
    if (data && held > 0)
        std::memcpy(block.get(), data.get(),
                    static_cast<std::size_t>(std::min<std::uint64_t>(held, capacity)));
    data = std::move(block);
    capacity = bufsize;
    return 0;
}

int ovksession::init_send_buf(std::uint32_t bufsize) {
    return _grow(true, bufsize);
}

int ovksession::init_recv_buf(std::uint32_t bufsize) {
    return _grow(false, bufsize);
}

// Puts the body right behind the existing head and sets send_bodylen. A null body keeps the bytes
// already there. bufsize is only checked against buflen.
int ovksession::set_send_body(const unsigned char* body, std::uint32_t bufsize, std::uint32_t buflen) {
    if (bufsize < buflen) {
        OVK_LOG("invalid parameter[bufsize '%u' is less than buflen '%u']", bufsize, buflen);
        return -1;
    }
    if (buflen > send_body_room()) {
        OVK_LOG("buflen '%u' exceeds the room of '%u' bytes behind a head of '%u'", buflen, send_body_room(),
                send_headlen);
        return -1;
    }
    // In 64 bits: head and body could wrap in 32.
    const std::uint64_t needed = std::uint64_t{send_headlen} + buflen;
    // Doubling example: capacity 100, head 10 and buflen 300 need 310 bytes; the size goes 200,
    // then 400, is capped at max_bufsize, and init_send_buf(400) keeps the head's bytes.
    if (needed > m_send_capacity) {
        // Doubling in 64 bits too, and a zero capacity would never grow; the room above keeps it within
        // max_bufsize.
        std::uint64_t size = std::max<std::uint64_t>(std::uint64_t{m_send_capacity} * 2, 1);
        while (size < needed) size *= 2;
        // The room check above puts needed within max_bufsize whenever the block must grow, so
        // this cap never takes size below needed.
        size = std::min<std::uint64_t>(size, max_bufsize);
        if (init_send_buf(static_cast<std::uint32_t>(size)) != 0) {
            OVK_LOG("this->init_send_buf failed");
            return -1;
        }
    }
    if (body != nullptr && buflen > 0) std::memcpy(m_send_data.get() + send_headlen, body, buflen);
    send_bodylen = buflen;
    return 0;
}

// The room left behind the head. For example, with capacity 0 and a head of 10 it is max_bufsize
// minus 10; a head at or past the limit leaves 0.
std::uint32_t ovksession::send_body_room() const {
    // A block taken over from a peer (swap_recv_with_send_of) may hold more than this session would grow to.
    const std::uint32_t limit = std::max(m_send_capacity, max_bufsize);
    return send_headlen >= limit ? 0 : limit - send_headlen;
}

// Exchanges this session's receive block, with its lengths and capacity, for the peer's send
// block. The received bytes become the peer's bytes to send without a copy, and each block changes
// owner.
void ovksession::swap_recv_with_send_of(ovksession* peer) {
    std::swap(recv_headlen, peer->send_headlen);
    std::swap(recv_bodylen, peer->send_bodylen);
    std::swap(m_recv_capacity, peer->m_send_capacity);
    std::swap(m_recv_data, peer->m_send_data);
}

// An index out of range reads as a cleared flag.
bool ovksession::test_async_flag(int index) const {
    if (index < 0 || index >= static_cast<int>(async_flag_count)) return false;
    return async_flags[index].load() != 0;
}

// Sets desired only when the flag holds expected, returning whether it did. An index out of range
// fails without changing anything.
bool ovksession::test_set_async_flag(int index, std::uint64_t expected, std::uint64_t desired) {
    if (index < 0 || index >= static_cast<int>(async_flag_count)) return false;
    return async_flags[index].compare_exchange_strong(expected, desired);
}

// An index out of range returns 0, the same as a cleared flag.
std::uint64_t ovksession::async_flag(int index) const {
    if (index < 0 || index >= static_cast<int>(async_flag_count)) return 0;
    return async_flags[index].load();
}

// Refuses an index out of range with -1, leaving every value as it was.
int ovksession::set_user_value(std::uint32_t index, std::uint64_t value) {
    if (index >= user_value_count) {
        OVK_LOG("invalid parameter[index '%u' is not less than '%u']", index, user_value_count);
        return -1;
    }
    user_values[index].store(value);
    return 0;
}

// An index out of range reads as 0.
std::uint64_t ovksession::user_value(std::uint32_t index) const {
    return index < user_value_count ? user_values[index].load() : 0;
}

// Only the first error's code and text are kept, but the failed flag is set on every call.
void ovksession::set_error(int code, const std::string& text) {
    _keep_error(code, text);
    m_failed.store(true);
}

// Stored with code -1. The reset and failed flags set here stay set until reset().
void ovksession::set_send_error(const std::string& text, bool reset) {
    _keep_error(-1, text);
    if (reset) m_send_reset.store(true);
    m_send_failed.store(true);
}

// The first nonzero code wins: the compare-exchange succeeds only while errcode is 0. The lock
// keeps the text paired with its code. A code of 0 stores its text but leaves the slot open for
// the next error.
void ovksession::_keep_error(int code, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_error_lock);
    int expected = 0;
    if (errcode.compare_exchange_strong(expected, code)) m_errstr = text;
}

// Copies the text under the lock, since another thread may be setting it.
std::string ovksession::errstr() const {
    std::lock_guard<std::mutex> lock(m_error_lock);
    return m_errstr;
}

// Hands the callback over and leaves the member empty, so a second take gets nothing. The member
// is emptied explicitly because a moved-from object need not be empty.
session_callback ovksession::take_connected_callback() {
    session_callback cb = std::move(m_connected_callback);
    m_connected_callback = nullptr;
    return cb;
}

session_callback ovksession::take_close_callback() {
    session_callback cb = std::move(m_close_callback);
    m_close_callback = nullptr;
    return cb;
}

// Writes only while the global flag is exactly 1 and a current log holds entries. The session's
// full dump goes into the log before it is saved.
void ovksession::save_dbglog() {
    ovkcppbase::ovkdbglog* log = ovkcppbase::ovkdbglog::current();
    if (ovkcppbase::g_dbglog_enabled.load() != 1 || log == nullptr || log->empty()) return;
    OVK_LOG("session %p close with '%s', %s", static_cast<const void*>(this), nr_name(nr),
            dump(dump_fields::full).c_str());
    log->save();
}

// Without a socket, the addresses print empty and the ports as 0. errstr is copied first, under
// its own lock. full and peer differ in their fields, and circle prints the codes as numbers.
std::string ovksession::dump(dump_fields which) const {
    using ovkcppbase::ovkstring;
    const ovksock* s = m_sock.get();
    std::string where;
    ovkstring::format(where, "local_ipaddr=%s, local_port=%d, remote_ipaddr=%s, remote_port=%d",
                      s ? s->local_ipaddr.c_str() : "", s ? static_cast<int>(s->local_port.load()) : 0,
                      s ? s->remote_ipaddr.c_str() : "", s ? static_cast<int>(s->remote_port.load()) : 0);
    const std::string err = errstr();
    std::string out;
    switch (which) {
        case dump_fields::full:
            ovkstring::format(
                out,
                "na='%s', bsid='%s', bs_note='%s', step=%u, async_count=%d, is_ssl=%d, "
                "step_max_interval=%llu, na_seq=%llu, is_recving_more=%d, child_session_count=%u, "
                "parent_session=%p, test_async_flag(naNetworkActionWithSend)=%d, "
                "test_async_flag(naNetworkActionWithReceive)=%d, sending_data_mark=%d, recving_data_mark=%d, "
                "empty_circle=%u, send_headlen=%u, send_bodylen=%u, recv_headlen=%u, recv_bodylen=%u, "
                "errcode=%d, errstr='%s', %s",
                na_name(na), bsid.c_str(), bs_note.c_str(), step.load(), async_count.load(),
                s ? static_cast<int>(s->is_ssl) : 0, static_cast<unsigned long long>(step_max_interval),
                static_cast<unsigned long long>(na_seq.load()), is_recving_more ? 1 : 0,
                child_session_count.load(), static_cast<void*>(parent_session),
                test_async_flag(naNetworkActionWithSend) ? 1 : 0,
                test_async_flag(naNetworkActionWithReceive) ? 1 : 0, sending_data_mark.load(),
                recving_data_mark, empty_circle, send_headlen, send_bodylen, recv_headlen, recv_bodylen,
                errcode.load(), err.c_str(), where.c_str());
            break;
        case dump_fields::peer:
            ovkstring::format(
                out,
                "nr='%s', na='%s', bsid='%s', bs_note='%s', step=%u, async_count=%d, "
                "step_max_interval=%llu, na_seq=%llu, send_buflen=%u, recv_buflen=%u, errcode=%d, "
                "errstr='%s', %s",
                nr_name(nr), na_name(na), bsid.c_str(), bs_note.c_str(), step.load(), async_count.load(),
                static_cast<unsigned long long>(step_max_interval),
                static_cast<unsigned long long>(na_seq.load()), send_headlen + send_bodylen,
                recv_headlen + recv_bodylen, errcode.load(), err.c_str(), where.c_str());
            break;
        case dump_fields::circle:
            ovkstring::format(out, "na=%d, nr=%d, async_count=%d, step=%u, na_seq=%llu, %s", na, nr,
                              async_count.load(), step.load(), static_cast<unsigned long long>(na_seq.load()),
                              where.c_str());
            break;
    }
    return out;
}

// Returns every field to its default while keeping the allocated blocks and the module.
// clear_buffers zeroes each block's whole capacity, not just the held bytes. Each lock is taken on
// its own, one after another.
void ovksession::reset(bool clear_buffers) {
    for (auto& v : user_values) v.store(0);
    send_headlen = 0;
    send_bodylen = 0;
    if (m_send_data && clear_buffers) std::memset(m_send_data.get(), 0, m_send_capacity);
    recv_headlen = 0;
    recv_bodylen = 0;
    if (m_recv_data && clear_buffers) std::memset(m_recv_data.get(), 0, m_recv_capacity);
    {
        std::lock_guard<std::mutex> lock(m_error_lock);
        errcode.store(0);
        m_errstr.clear();
    }
    m_failed.store(false);
    m_send_failed.store(false);
    m_send_reset.store(false);
    na = naNetworkActionWithAccept;
    nr = nrNetworkRoleWithServer;
    na_seq.store(0);
    sending_data_mark = 0;
    recving_data_mark = 0;
    is_recving_more = false;
    expected_bodylen = 0;
    m_connected_callback = nullptr;
    m_close_callback = nullptr;
    async_count.store(0);
    parent_session = nullptr;
    is_interacting.store(false);
    m_sock.reset();
    m_children.clear();
    child_session_count.store(0);
    pclosec = false;
    pair_ended = false;
    ends_alone.store(false);
    direction_ended.store(false);
    bsid.clear();
    module_bsid.clear();
    request_target.clear();
    bs_note.clear();
    empty_circle = 0;
    step.store(0);
    step_max_interval = 0;
    m_holder.store(std::thread::id());
    is_busy.store(false);
    connect_timeout = 8;
    send_timeout = 32;
    recv_timeout = 32;
    start_time = 0;
    close_time = 0;
    deliver_eof = false;
    recv_eof = false;
    spliced_bytes = 0;
    held_open.store(false);
    runs_on_io.store(false);
    for (auto& f : async_flags) f.store(0);
    {
        std::lock_guard<std::mutex> lock(m_waiters_lock);
        m_waiters.clear();
    }
    std::lock_guard<std::mutex> lock(m_deferred_lock);
    m_deferred.clear();
    m_deferred_count.store(0);
}

// Only one thread can turn is_busy from false to true. That thread then records itself as holder;
// any other caller gets false.
bool ovksession::take_busy() {
    bool idle = false;
    if (!is_busy.compare_exchange_strong(idle, true)) return false;
    m_holder.store(std::this_thread::get_id());
    return true;
}

// The holder is cleared before is_busy is released, so that the clearing cannot overwrite the id
// of the next thread to take the session.
void ovksession::drop_busy() {
    m_holder.store(std::thread::id());
    is_busy.store(false);
}

// The count rises under the same lock as the list, so take_deferred can skip the lock while the
// count reads 0.
void ovksession::defer_item(ovksession* session, int action) {
    std::lock_guard<std::mutex> lock(m_deferred_lock);
    m_deferred.emplace_back(session, action);
    m_deferred_count.fetch_add(1);
}

// Takes the whole list at once and leaves it empty; items come out in the order they were
// deferred.
std::vector<std::pair<ovksession*, int>> ovksession::take_deferred() {
    std::vector<std::pair<ovksession*, int>> out;
    // Sequentially consistent with the is_busy store of whoever lets go: one of the two sees the other.
    if (m_deferred_count.load() == 0) return out;
    std::lock_guard<std::mutex> lock(m_deferred_lock);
    out.swap(m_deferred);
    m_deferred_count.store(0);
    return out;
}

// The send flag is tested under the waiters' lock, so a waiter is added only while a send is
// marked. On false the caller gets no later wake-up from this list.
bool ovksession::add_send_waiter(ovksession* waiter, int na) {
    std::lock_guard<std::mutex> lock(m_waiters_lock);
    if (!test_async_flag(naNetworkActionWithSend)) return false;
    m_waiters.push_back({waiter, na, true});
    return true;
}

void ovksession::add_waiter(ovksession* waiter, int na) {
    std::lock_guard<std::mutex> lock(m_waiters_lock);
    m_waiters.push_back({waiter, na, false});
}

// With send_only, only waiters added through add_send_waiter are taken, and the rest stay. Either
// way, those taken keep their order.
std::vector<std::pair<ovksession*, int>> ovksession::take_waiters(bool send_only) {
    std::vector<std::pair<ovksession*, int>> out;
    std::lock_guard<std::mutex> lock(m_waiters_lock);
    std::erase_if(m_waiters, [&](const _st_waiter& w) {
        if (send_only && !w.on_send) return false;
        out.emplace_back(w.session, w.na);
        return true;
    });
    return out;
}

// Drops every waiter whose session belongs to md. Each listed session's md() is called, so every
// listed session must still exist.
void ovksession::remove_waiters_of(const ovkmd* md) {
    std::lock_guard<std::mutex> lock(m_waiters_lock);
    std::erase_if(m_waiters, [md](const _st_waiter& w) { return w.session->md() == md; });
}

}  // namespace ovkcppnet
