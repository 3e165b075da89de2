// The event dispatcher: workers, per-session exclusivity, module table, outgoing connects and the
// two-phase close with parent and child notification.
#include "ovkmd/ovkmd.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <limits>

#include "ovkbtpnone/ovkbtp.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkdbinone/ovkdbi.h"
#include "ovkenv/ovkenv.h"
#include "ovkmd/ovkmodule.h"
#include "ovkntp/ovkntp.h"
#include "ovksocktcp/ovksock.h"

namespace ovkcppnet {

namespace {

constexpr std::uint32_t unset = std::numeric_limits<std::uint32_t>::max();
std::atomic<std::uint32_t> g_circle_limit{unset};
std::atomic<std::uint32_t> g_circle_sleep{unset};

// Scheduled retries never come closer than this, so a zero pause cannot make a worker spin.
constexpr std::uint32_t min_retry_micros = 50;

// Set while the calling thread runs an item: an item posted meanwhile is queued, never run nested.
thread_local bool t_running_item = false;

bool _ends_with_s(const std::string& bsid) {
    return !bsid.empty() && bsid.back() == 's';
}

// Parks {session, na} on owner while another thread holds owner's is_busy. Whoever lets go of is_busy
// posts what is parked; when owner was let go meanwhile, the items are posted here.
void _defer(ovksession* owner, ovksession* session, int na) {
    owner->defer_item(session, na);
    if (!owner->is_busy.load()) {
        for (const auto& item : owner->take_deferred()) item.first->md()->post(item.first, item.second);
    }
}

}  // namespace

void release_busy(ovksession* session) {
    session->drop_busy();
    for (const auto& item : session->take_deferred()) item.first->md()->post(item.first, item.second);
}

void give_back_parent_count(ovksession* parent) {
    if (parent->async_count.fetch_sub(1) == 1) ovkmd::post_counted(parent, naNetworkActionWithClose);
}

ovkmd::ovkmd() = default;

ovkmd::~ovkmd() {
    destroy_server();
}

std::uint32_t ovkmd::circle_limit() {
    if (g_circle_limit.load() == unset)
        g_circle_limit.store(ovkcppbase::ovkenv::get_uint("empty.circle.limit.count"));
    return g_circle_limit.load();
}

std::uint32_t ovkmd::circle_sleep() {
    if (g_circle_sleep.load() == unset)
        g_circle_sleep.store(ovkcppbase::ovkenv::get_uint("empty.circle.sleep.time"));
    return g_circle_sleep.load();
}

int ovkmd::create_server(int addrmode, const std::vector<std::string>& ipaddrs,
                         const std::vector<std::uint16_t>& ports, std::uint32_t worker_count) {
    if (m_created.load()) {
        OVK_LOG("it has been created");
        return -1;
    }
    if (m_ntp == nullptr) {
        OVK_LOG("ntp was not registered");
        return -1;
    }
    if (m_btp == nullptr) {
        OVK_LOG("btp was not registered");
        return -1;
    }
    const std::pair<const handler*, const char*> handlers[] = {
        {&m_onaccept, "onaccept"},       {&m_onsend, "onsend"},
        {&m_onrecv, "onrecv"},           {&m_onclose, "onclose"},
        {&m_onconnect, "onconnect"},     {&m_onhandshake, "onhandshake"},
        {&m_ondetectssl, "ondetectssl"}, {&m_onnotify, "onnotify"},
        {&m_onmodule, "onmodule"},       {&m_onwake, "onwake"}};
    for (const auto& h : handlers) {
        if (!*h.first) {
            OVK_LOG("%s was not registered", h.second);
            return -1;
        }
    }
    circle_limit();
    circle_sleep();
    if (m_delays.start([this](ovksession* s, int na) { post(s, na); }) != 0 ||
        _create_worker_thread(worker_count) != 0) {
        OVK_LOG("this->_create_worker_thread failed");
        return -1;
    }
    m_ntp->m_md = this;
    m_ntp->m_callback = [this](ovksession* s, int na) { post(s, na); };
    if (!ipaddrs.empty() && !ports.empty()) {
        if (!has_server_module()) {
            // Nothing could serve an accepted connection, and the port would only be taken from others.
            OVK_LOG("no server-side module registered, not listening");
        } else {
            if (m_ntp->listen(ipaddrs, ports, addrmode) != 0) {
                OVK_LOG("ntp->listen failed");
                return -1;
            }
            if (m_ntp->async_accept() != 0) {
                OVK_LOG("ntp->async_accept failed");
                return -1;
            }
        }
    }
    // Before the I/O threads start: items they run check it.
    m_created.store(true);
    if (m_ntp->iocp().run() != 0) {
        OVK_LOG("ntp->iocp().run failed");
        m_created.store(false);
        return -1;
    }
    return 0;
}

int ovkmd::_create_worker_thread(std::uint32_t worker_count) {
    for (std::uint32_t i = 0; i < worker_count; ++i) {
        _st_worker worker;
        if (m_rdbi_entry != nullptr) {
            worker.rdbi.reset(m_rdbi_entry());
            if (!worker.rdbi) {
                OVK_LOG("m_rdbi_entry failed");
                return -1;
            }
        }
        if (m_ldbi_entry != nullptr) {
            worker.ldbi.reset(m_ldbi_entry());
            if (!worker.ldbi) {
                OVK_LOG("m_ldbi_entry failed");
                return -1;
            }
        }
        std::promise<bool> started;
        std::future<bool> result = started.get_future();
        try {
            worker.thread =
                std::thread(&ovkmd::_worker_thread, this, worker.rdbi.get(), worker.ldbi.get(), &started);
        } catch (const std::exception& e) {
            OVK_LOG("new(nothrow) boost::thread failed, exception <%s>", e.what());
            return -1;
        }
        const bool ok = result.get();
        m_workers.push_back(std::move(worker));
        if (!ok) {
            OVK_LOG("boost::thread return process failed");
            return -1;
        }
    }
    return 0;
}

void ovkmd::_worker_thread(ovkcppbase::ovkdbi* rdbi, ovkcppbase::ovkdbi* ldbi, std::promise<bool>* started) {
    bool ok = true;
    if (rdbi != nullptr && rdbi->thread_init() != 0) {
        OVK_LOG("rdbi->thread_init failed");
        ovkcppbase::ovkdbglog::current()->save();
        ok = false;
    } else if (ldbi != nullptr && ldbi->thread_init() != 0) {
        OVK_LOG("ldbi->thread_init failed");
        ovkcppbase::ovkdbglog::current()->save();
        ok = false;
    }
    started->set_value(ok);
    if (ok) {
        if (rdbi != nullptr) {
            if (auto conf = dbi_conf_registry::find(m_rdbi_id)) rdbi->set_conf(*conf);
        }
        if (ldbi != nullptr) {
            if (auto conf = dbi_conf_registry::find(m_ldbi_id)) ldbi->set_conf(*conf);
        }
        _st_work_item item;
        while (m_queue.pop(item)) _run_item(item.session, item.na);
    }
    if (rdbi != nullptr) rdbi->thread_exit();
    if (ldbi != nullptr) ldbi->thread_exit();
    OPENSSL_thread_stop();
    ovkcppbase::ovkdbglog::release_current();
}

void ovkmd::_run_item(ovksession* session, int na) {
    t_running_item = true;
    try {
        _process(session, na);
    } catch (const std::exception& e) {
        // _process catches what the dispatch raises; this only keeps the thread alive otherwise.
        OVK_LOG("work item of session %p failed, exception <%s>", static_cast<void*>(session), e.what());
    } catch (...) {
        OVK_LOG("work item of session %p failed, unknown exception", static_cast<void*>(session));
    }
    t_running_item = false;
}

void ovkmd::_run_on_io(ovksession* session, int na) {
    if (m_created.load()) _run_item(session, na);
}

void ovkmd::destroy_server() {
    m_created.store(false);
    m_queue.stop();
    for (auto& worker : m_workers) {
        if (worker.thread.joinable() && worker.thread.get_id() != std::this_thread::get_id())
            worker.thread.join();
    }
    m_workers.clear();
    m_delays.stop();
}

void ovkmd::pause_workers() {
    m_queue.pause(m_workers.size());
}

void ovkmd::resume_workers() {
    m_queue.resume();
}

ovksession* ovkmd::create_client(const std::string& bsid, const std::string& target,
                                 const std::string& ipaddr, std::uint16_t port, int kind, std::uint64_t value,
                                 ovksession* psession, bool pclosec, bool flag, session_callback connected,
                                 session_callback closed) {
    if (m_ntp == nullptr) {
        OVK_LOG("the server has not been created");
        return nullptr;
    }
    ovksession* session = m_ntp->async_connect(bsid, target, ipaddr, port, kind, 0, 0, value, psession,
                                               pclosec, flag, std::move(connected), std::move(closed));
    if (session == nullptr) OVK_LOG("ntp->async_connect failed");
    return session;
}

void ovkmd::register_module(const std::string& name, const std::string& bsid, const std::string& note,
                            module_factory create) {
    m_modules.emplace(bsid, _st_module_record{name, bsid, note, create});
}

bool ovkmd::has_server_module() const {
    return std::any_of(m_modules.begin(), m_modules.end(),
                       [](const auto& m) { return _ends_with_s(m.first); });
}

int ovkmd::create_module(ovksession* session, const std::string& bsid) {
    if (session->module() != nullptr && session->module_bsid == bsid) return 0;
    if (std::unique_ptr<ovkmodule> old = session->take_module()) old->release(session);
    auto it = m_modules.find(bsid);
    if (it == m_modules.end()) {
        if (m_btp != nullptr && (m_btp->name() == "ovkbtpnone" || m_btp->name() == "ovkbtphttp")) {
            it = std::find_if(m_modules.begin(), m_modules.end(),
                              [](const auto& m) { return _ends_with_s(m.first); });
            if (it != m_modules.end()) session->bsid = it->first;
        }
        if (it == m_modules.end()) {
            OVK_LOG("can not find module for bsid '%s'", bsid.c_str());
            return -1;
        }
    }
    ovkmodule* module = nullptr;
    try {
        if (it->second.create != nullptr)
            module = it->second.create(m_btp, it->second.bsid, std::string(), it->second.note, std::string());
    } catch (const std::exception& e) {
        OVK_LOG("module factory for bsid '%s' raised <%s>", it->second.bsid.c_str(), e.what());
        module = nullptr;
    }
    if (module == nullptr) {
        OVK_LOG("iter->second.create module for bsid '%s' failed", it->second.bsid.c_str());
        return -1;
    }
    session->module_bsid = it->second.bsid;
    session->set_module(std::unique_ptr<ovkmodule>(module));
    session->bs_note = it->second.note;
    session->runs_on_io.store(module->never_blocks());
    return 0;
}

void ovkmd::post(ovksession* session, int na) {
    // The poster holds a count of the session, so its socket stays in place meanwhile.
    ovksock* sock = session->runs_on_io.load() ? session->sock() : nullptr;
    if (sock == nullptr) {
        m_queue.push(session, na);
        return;
    }
    boost::asio::io_context& ioc = sock->io_context();
    if (!t_running_item && ioc.get_executor().running_in_this_thread()) {
        // A completion on the session's own I/O thread: the module runs here, no thread is woken.
        _run_on_io(session, na);
        return;
    }
    boost::asio::post(ioc, m_ntp->guard([this, session, na] { _run_on_io(session, na); }));
}

void ovkmd::post_delayed(ovksession* session, int na, std::uint32_t micros) {
    if (micros == 0) {
        post(session, na);
        return;
    }
    m_delays.push(session, na, micros);
}

void ovkmd::post_counted(ovksession* session, int na) {
    session->async_count.fetch_add(1);
    session->md()->post(session, na);
}

void ovkmd::post_counted_delayed(ovksession* session, int na, std::uint32_t micros) {
    session->async_count.fetch_add(1);
    session->md()->post_delayed(session, na, micros);
}

void ovkmd::_trace(ovksession* s) {
    OVK_LOG("work thread session %p with '%s', %s", static_cast<void*>(s), nr_name(s->nr),
            s->dump(ovksession::dump_fields::full).c_str());
    ovkcppbase::ovkdbglog::current()->save();
}

void ovkmd::_process(ovksession* session, int na) {
    if (!session->take_busy()) {
        // Another thread has the session: park the item on it; the holder posts it when it lets go.
        _defer(session, session, na);
        return;
    }
    if (na == naNetworkActionWithConnect && session->parent_session != nullptr &&
        session->has_connected_callback()) {
        // The connected callback works on the parent: run it only while no event of the parent runs.
        ovksession* parent = session->parent_session;
        if (!parent->take_busy()) {
            _defer(parent, session, na);
            release_busy(session);
            return;
        }
    }
    session->na = na;
    session->step.fetch_add(1);
    const std::uint64_t started = steady_now_ns();
    if (ovkcppbase::g_dbglog_enabled.load() == 1 && ovkcppbase::g_dbglog_debugging.load() == 1)
        _trace(session);
    try {
        _dispatch(session);
    } catch (const std::exception& e) {
        OVK_LOG("exception with session %p and na %d and async_count %d failed <%s>",
                static_cast<void*>(session), session->na, session->async_count.load(), e.what());
        ovkcppbase::ovkdbglog::current()->save();
        // The close item takes over the count of the failed item.
        post(session, naNetworkActionWithClose);
        ovkcppbase::ovkdbglog::release_current();
        release_busy(session);
        return;
    } catch (...) {
        OVK_LOG("exception with session %p and na %d and async_count %d failed <%s>",
                static_cast<void*>(session), session->na, session->async_count.load(), "unknown");
        ovkcppbase::ovkdbglog::current()->save();
        post(session, naNetworkActionWithClose);
        ovkcppbase::ovkdbglog::release_current();
        release_busy(session);
        return;
    }
    _pass_abort_now(session);
    const std::uint64_t took = steady_now_ns() - started;
    if (took > session->step_max_interval) session->step_max_interval = took;
    // The item's count, and the count of a hold once the session's close has begun.
    int done = 1;
    if ((na == naNetworkActionWithClose || session->errcode.load() != 0) &&
        session->held_open.exchange(false)) {
        ++done;
    }
    const int count = session->async_count.fetch_sub(done) - done;
    if (count == 0) {
        _close_phase1(session);
    } else if (count == -1) {
        _close_phase2(session);
    } else {
        ovkcppbase::ovkdbglog::release_current();
        release_busy(session);
    }
}

void ovkmd::_dispatch(ovksession* session) {
    switch (session->na) {
        case naNetworkActionWithConnect:
            _run_connected_callback(session);
            m_onconnect(session);
            break;
        case naNetworkActionWithSend:
            _post_waiters(session->take_waiters(true));
            m_onsend(session);
            break;
        case naNetworkActionWithReceive:
            m_onrecv(session);
            break;
        case naNetworkActionWithAccept:
            m_onaccept(session);
            break;
        case naNetworkActionWithClose:
            _close_handling(session);
            break;
        case naNetworkActionWithHandshake:
            m_onhandshake(session);
            break;
        case naNetworkActionWithDetectSsl:
            m_ondetectssl(session);
            break;
        case naNetworkActionWithCustomMsg:
            m_onnotify(session);
            break;
        case naNetworkActionWithModule:
            m_onmodule(session);
            break;
        case naNetworkActionWithWake:
            m_onwake(session);
            break;
        default:
            OVK_LOG("unknown session->na '%d'", session->na);
            session->fail();
            break;
    }
}

void ovkmd::_run_connected_callback(ovksession* session) {
    session_callback cb = session->take_connected_callback();
    if (!cb) return;
    ovksession* parent = session->parent_session;
    if (parent == nullptr) {
        cb(session, session);
        return;
    }
    // The parent's is_busy was taken in _process; let it go and give its count back even if cb throws.
    struct parent_guard {
        ovksession* parent;
        ~parent_guard() {
            release_busy(parent);
            give_back_parent_count(parent);
        }
    } guard{parent};
    cb(parent, session);
}

void ovkmd::_close_handling(ovksession* session) {
    // Let the send in flight deliver its bytes before the connection is cancelled, however slowly the peer
    // reads: only the send's own time-out ends a stalled send. Its completion brings the close back. A
    // connection that has failed delivers nothing more: its operations are cancelled at once.
    ovksock* const sock = session->sock();
    const bool failed = sock != nullptr && sock->aborted();
    if (!failed && wait_for_send(session, session, naNetworkActionWithClose)) return;
    if (sock != nullptr) {
        bool open = false;
        if (sock->m_closing.compare_exchange_strong(open, true)) sock->cancel();
    }
    if (session->test_async_flag(naNetworkActionWithReceive) && !_test_empty_circle_limited(session)) {
        post_counted_delayed(session, naNetworkActionWithClose, circle_sleep());
    }
}

void ovkmd::_close_phase1(ovksession* session) {
    session->close_time = steady_now_ns();
    _release_session(session);
    // Nothing of this session is coming any more: nobody waits for it in vain.
    wake_waiters(session);
    _toclose_peer_session(session);
    const auto& children = session->child_session();
    const bool linked =
        session->child_session_count.load() != 0 || session->parent_session != nullptr ||
        session->has_close_callback() ||
        std::any_of(children.begin(), children.end(), [](const ovksession* c) { return c != nullptr; });
    if (linked) {
        // A peer was busy: try again after a pause. At the limit the state is logged and the count starts
        // anew; the session keeps trying, so it still reaches the pool once its peers let go.
        _test_empty_circle_limited(session);
        post_counted_delayed(session, naNetworkActionWithClose, _retry_pause(session));
    } else {
        // Its dispatch brings the count to -1: phase 2.
        post(session, naNetworkActionWithClose);
    }
    ovkcppbase::ovkdbglog::release_current();
    release_busy(session);
}

void ovkmd::_close_phase2(ovksession* session) {
    m_onclose(session);
    m_ntp->recycle_session(session);
    ovkcppbase::ovkdbglog::release_current();
}

void ovkmd::_release_session(ovksession* session) {
    if (session->has_close_callback()) {
        ovksession* parent = session->parent_session;
        if (parent == nullptr) {
            session_callback cb = session->take_close_callback();
            try {
                cb(session, session);
            } catch (const std::exception& e) {
                OVK_LOG("close callback of session %p raised <%s>", static_cast<void*>(session), e.what());
            }
        } else {
            // Like the connected callback, it runs only while no event of the parent runs; when the parent
            // is busy it runs at the next pass of phase 1.
            if (parent->take_busy()) {
                session_callback cb = session->take_close_callback();
                try {
                    cb(parent, session);
                } catch (const std::exception& e) {
                    OVK_LOG("close callback of session %p raised <%s>", static_cast<void*>(session),
                            e.what());
                }
                release_busy(parent);
                give_back_parent_count(parent);
            }
        }
    }
    if (std::unique_ptr<ovkmodule> module = session->take_module()) {
        try {
            module->release(session);
        } catch (const std::exception& e) {
            OVK_LOG("release of the module of session %p raised <%s>", static_cast<void*>(session), e.what());
        }
    }
}

void ovkmd::_toclose_peer_session(ovksession* session) {
    bool free_flag = false;
    if (!session->is_interacting.compare_exchange_strong(free_flag, true)) return;
    const bool logging = ovkcppbase::g_dbglog_enabled.load() == 1;
    for (ovksession* c : session->child_session()) {
        if (c == nullptr) continue;
        if (!c->take_busy()) continue;
        _pass_abort(session, c);
        if (unlink_child(session, c, c) && logging) {
            OVK_LOG("_toclose_peer_session with parent session %p to notify child session %p, %s",
                    static_cast<void*>(session), static_cast<void*>(c),
                    session->dump(ovksession::dump_fields::peer).c_str());
            ovkcppbase::ovkdbglog::current()->save();
        }
        release_busy(c);
    }
    ovksession* parent = session->parent_session;
    // A pending close callback keeps the link: it must still run with the parent and give its count back.
    if (parent != nullptr && !session->has_close_callback()) {
        if (parent->take_busy()) {
            if (session->ends_alone.load()) {
                // The parent lives on: it learns of the end from its wake.
                unlink_child(parent, session, nullptr);
                post_counted(parent, naNetworkActionWithWake);
            }
            if (session->parent_session != nullptr) _pass_abort(session, parent);
            if (session->parent_session != nullptr && unlink_child(parent, session, parent) && logging) {
                OVK_LOG("_toclose_peer_session with child session %p to notify parent session %p, %s",
                        static_cast<void*>(session), static_cast<void*>(parent),
                        session->dump(ovksession::dump_fields::peer).c_str());
                ovkcppbase::ovkdbglog::current()->save();
            }
            release_busy(parent);
        }
    }
    session->is_interacting.store(false);
}

void ovkmd::_pass_abort_now(ovksession* session) {
    ovksock* const sock = session->sock();
    if (sock == nullptr || session->pair_ended || !sock->aborted()) return;
    session->pair_ended = true;
    // Its peers may be held by a stalled send of their own, or by this session waiting on one: they learn
    // of the reset now, not when this session's close reaches them.
    for (ovksession* c : session->child_session()) {
        if (c != nullptr && c->pclosec) _pass_abort(session, c);
    }
    if (session->parent_session != nullptr && session->pclosec) _pass_abort(session, session->parent_session);
}

void ovkmd::end_alone(ovksession* child, bool alone) {
    child->ends_alone.store(alone);
}

void ovkmd::_pass_abort(ovksession* a, ovksession* b) {
    ovksock* const sa = a->sock();
    ovksock* const sb = b->sock();
    if (sa == nullptr || sb == nullptr) return;
    // A reset at one end must not reach the other end as a clean end of stream; a child that ends alone
    // keeps its end to itself.
    if (sa->aborted() && !a->ends_alone.load()) _abort_peer(a, b);
    if (sb->aborted() && !b->ends_alone.load()) _abort_peer(b, a);
}

void ovkmd::_abort_peer(ovksession* from, ovksession* to) {
    if (to->parent_session == from) {
        // The side that opened the exchange gave it up: what it left unsent is dropped and the other end
        // learns of it now, however little of it that end reads.
        abandon(to);
    } else {
        // What the answering side sent before its reset is still owed to the side that asked.
        to->sock()->mark_peer_aborted();
    }
}

void ovkmd::abandon(ovksession* session) {
    ovksock* const sock = session->sock();
    if (sock == nullptr) return;
    sock->mark_abort();
    sock->cancel();
}

bool ovkmd::_test_empty_circle_limited(ovksession* session) {
    ++session->empty_circle;
    if (session->empty_circle <= circle_limit()) return false;
    if (ovkcppbase::g_dbglog_enabled.load() == 1) {
        OVK_LOG("empty circle with session=%p, circle_count=%u, circle_limit=%u, circle_sleep=%u, %s",
                static_cast<void*>(session), session->empty_circle, circle_limit(), circle_sleep(),
                session->dump(ovksession::dump_fields::circle).c_str());
        ovkcppbase::ovkdbglog::current()->save();
    }
    session->empty_circle = 0;
    return true;
}

bool ovkmd::wait_for_send(ovksession* target, ovksession* waiter, int na) {
    // Counted before the entry is visible: the completion may post the waiter at once.
    waiter->async_count.fetch_add(1);
    if (!target->add_send_waiter(waiter, na)) {
        waiter->async_count.fetch_sub(1);
        return false;
    }
    // Nothing of the waiter's own waits on its connection meanwhile: a reset there must still end it.
    if (waiter != target && waiter->md() != nullptr) waiter->md()->ntp()->watch_error(waiter);
    return true;
}

void ovkmd::hold_until_close(ovksession* session) {
    if (!session->held_open.exchange(true)) session->async_count.fetch_add(1);
}

void ovkmd::wait_for_wake(ovksession* target, ovksession* waiter) {
    waiter->async_count.fetch_add(1);
    target->add_waiter(waiter, naNetworkActionWithWake);
}

bool ovkmd::unlink_child(ovksession* parent, ovksession* child, ovksession* to_close) {
    auto& siblings = parent->child_session();
    auto it = std::find(siblings.begin(), siblings.end(), child);
    if (it != siblings.end()) *it = nullptr;
    child->parent_session = nullptr;
    if (!child->pclosec) return false;
    parent->child_session_count.fetch_sub(1);
    if (to_close == nullptr) return false;
    post_counted(to_close, naNetworkActionWithClose);
    return true;
}

void ovkmd::wake_waiters(ovksession* session) {
    _post_waiters(session->take_waiters(false));
}

void ovkmd::_post_waiters(const std::vector<std::pair<ovksession*, int>>& waiters) {
    for (const auto& w : waiters) w.first->md()->post(w.first, w.second);
}

std::uint32_t ovkmd::_retry_pause(const ovksession* session) const {
    const std::uint32_t base = std::max(circle_sleep(), min_retry_micros);
    // Two closing peers that wait for each other must not retry in lockstep.
    const auto mix =
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(session) >> 6) * 2654435761u +
        session->empty_circle * 40503u;
    return base + mix % (base / 2 + 1);
}

}  // namespace ovkcppnet
