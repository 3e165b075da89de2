// The service container: registry, registration, start, teardown across linked services, and requests.
#include "ovknetsrv/ovknetsrv.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <source_location>
#include <utility>

#include "ovkbtpnone/ovkbtp.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkdbinone/ovkdbinone.h"
#include "ovkfile/ovkfile.h"
#include "ovkmd/ovkmd.h"
#include "ovkmd/ovkmodule.h"
#include "ovkmdgeneral/ovkmdgeneral.h"
#include "ovkntp/ovkntp.h"
#include "platform/linux_process.h"

namespace ovkcppnet {

namespace {

// The dynamic-library road, for a component whose factory was not registered in code.
template <typename F>
int _load_factory(void*& handle, const std::string& library, const char* symbol, F& factory) {
    // A handle loaded earlier is reused, so only the first attempt for an entry maps the library;
    // on either failure the factory is left as it was and -1 is returned.
    if (handle == nullptr) {
        handle = ovkcppbase::ovkfile::load_lib(library);
        if (handle == nullptr) {
            OVK_LOG("ovkfile::load_lib failed");
            return -1;
        }
    }
    // The exported symbol's address is cast straight to F, so the library's function must have
    // exactly the factory signature the caller expects.
    void* api = ovkcppbase::ovkfile::load_libapi(handle, symbol);
    if (api == nullptr) {
        OVK_LOG("ovkfile::load_libapi failed");
        return -1;
    }
    factory = reinterpret_cast<F>(api);
    return 0;
}

// A component made by its factory: the factory comes from its library unless one was registered in code,
// then init builds and wires the instance; the log names the step that failed, as its caller's line.
template <typename F>
int create_component(void*& handle, const std::string& library, const char* symbol, F& create,
                     const std::function<int()>& init, const char* init_failed,
                     std::source_location where = std::source_location::current()) {
    // A factory already set skips the library road entirely; init then runs either way. A failed
    // load returns -1 with only the load's own log line, not init_failed.
    if (create == nullptr && _load_factory(handle, library, symbol, create) != 0) return -1;
    if (init() == 0) return 0;
    OVK_LOG_AT(where, "%s", init_failed);
    return -1;
}

// Loaded component libraries stay mapped for the rest of the process (objects made by their code may
// still be referenced by other services' sessions or late handlers); the entry only forgets the handle.
void _free_lib(void*& handle) {
    handle = nullptr;
}

// Raising the descriptor limit happens once per process, on the first start of any service,
// whichever object starts it.
std::once_flag g_descriptor_limit_once;

}  // namespace

// Touching the registry here constructs its function-local static before this object is complete,
// so a static ovknetsrv is destroyed before the registry and destroy_all in the destructor still
// finds it alive.
ovknetsrv::ovknetsrv() {
    m_netsrvs();
}

ovknetsrv::~ovknetsrv() {
    // The registry is shared by every ovknetsrv object, so destroying any one of them tears down
    // and forgets every service in the process.
    destroy_all();
}

ovknetsrv::registry& ovknetsrv::m_netsrvs() {
    // One registry for the whole process; the language initializes it once, thread-safely, on the
    // first call.
    static registry instance;
    return instance;
}

ovknetsrv::_st_netsrv* ovknetsrv::_find(const std::string& nsid) {
    auto it = m_netsrvs().find(nsid);
    if (it == m_netsrvs().end()) {
        OVK_LOG("can not find netsrv with id '%s'", nsid.c_str());
        return nullptr;
    }
    return it->second.get();
}

void ovknetsrv::add(const _st_netsrv_conf& conf) {
    registry& reg = m_netsrvs();
    // A second add with a known nsid is ignored without an error: the first configuration stays.
    if (reg.count(conf.nsid) != 0) return;
    auto entry = std::make_unique<_st_netsrv>();
    // The entry keeps its own copy; the setters below edit this copy, not the caller's record.
    entry->conf = conf;
    reg.emplace(conf.nsid, std::move(entry));
}

int ovknetsrv::register_ldbi(const std::string& nsid) {
    _st_netsrv* entry = _find(nsid);
    if (entry == nullptr) return -1;
    // Both database registrations always use the ovkdbinone factory, whatever library the record
    // names, and make the instance at once; reset deletes any instance made before.
    entry->ldbi_create = &ovkcppbase::ovkdbinone::create;
    entry->ldbi_instance.reset(entry->ldbi_create());
    if (!entry->ldbi_instance) {
        OVK_LOG("iter->second.ldbi_create failed");
        return -1;
    }
    return 0;
}

int ovknetsrv::register_rdbi(const std::string& nsid) {
    _st_netsrv* entry = _find(nsid);
    if (entry == nullptr) return -1;
    entry->rdbi_create = &ovkcppbase::ovkdbinone::create;
    entry->rdbi_instance.reset(entry->rdbi_create());
    if (!entry->rdbi_instance) {
        OVK_LOG("iter->second.rdbi_create failed");
        return -1;
    }
    return 0;
}

int ovknetsrv::register_ntp(const std::string& nsid, ntp_factory create) {
    if (create == nullptr) {
        OVK_LOG("invalid parameter[create is NULL]");
        return -1;
    }
    _st_netsrv* entry = _find(nsid);
    if (entry == nullptr) return -1;
    entry->ntp_create = create;
    // The transport made here gets an empty close callback; the callback later passed to create
    // does not replace it, because _init_ntp returns at once for an existing instance.
    if (_init_ntp(*entry, session_callback()) != 0) {
        OVK_LOG("this->_init_ntp failed");
        return -1;
    }
    return 0;
}

int ovknetsrv::register_btp(const std::string& nsid, btp_factory create) {
    if (create == nullptr) {
        OVK_LOG("invalid parameter[create is NULL]");
        return -1;
    }
    _st_netsrv* entry = _find(nsid);
    if (entry == nullptr) return -1;
    entry->btp_create = create;
    // The framing is built with whatever transport exists at this moment (null if none), so the
    // transport must be registered first for the framing to get it.
    if (_init_btp(*entry) != 0) {
        OVK_LOG("this->_init_btp failed");
        return -1;
    }
    return 0;
}

int ovknetsrv::register_md(const std::string& nsid) {
    _st_netsrv* entry = _find(nsid);
    if (entry == nullptr) return -1;
    // The general dispatcher is wired to the transport and framing that exist now; later-made ones
    // are not attached to it by _init_md.
    entry->md_create = &ovkmdgeneral_create;
    if (_init_md(*entry) != 0) {
        OVK_LOG("this->_init_md failed");
        return -1;
    }
    return 0;
}

void ovknetsrv::_build_bslist(_st_netsrv& entry) {
    // Built only once: after the first call, changes to conf.modules are not picked up. Rows are
    // keyed by their bsid, so two rows with the same bsid leave the one later in the map's key
    // order.
    if (!entry.bslist.empty()) return;
    for (const auto& row : entry.conf.modules) {
        _st_module_reg reg;
        reg.module = row.second;
        entry.bslist[row.second.bsid] = reg;
    }
}

int ovknetsrv::register_module(const std::string& nsid, const _st_module_reg& reg) {
    _st_netsrv* entry = _find(nsid);
    if (entry == nullptr) return -1;
    _build_bslist(*entry);
    // The bsid must match a configured row; only the factory is taken from reg, while the note
    // passed on comes from the configured row.
    auto it = entry->bslist.find(reg.module.bsid);
    if (it == entry->bslist.end()) {
        OVK_LOG("can not find bsid '%s' in netsrv.bslist", reg.module.bsid.c_str());
        return -1;
    }
    it->second.create = reg.create;
    // Without a dispatcher yet, the factory just waits in the list; _load_module hands it to the
    // dispatcher at start.
    if (entry->md_instance) {
        entry->md_instance->register_module(reg.module.name, reg.module.bsid, it->second.module.note,
                                            reg.create);
    }
    return 0;
}

int ovknetsrv::_init_ntp(_st_netsrv& entry, const session_callback& close_callback) {
    // An existing transport is left untouched, settings included, so re-running this is harmless
    // and changes nothing.
    if (entry.ntp_instance) return 0;
    entry.ntp_instance.reset(entry.ntp_create(entry.conf.iocp_size));
    if (!entry.ntp_instance) {
        OVK_LOG("netsrv.ntp_create failed");
        return -1;
    }
    ovkntp& ntp = *entry.ntp_instance;
    // A shared pool is joined before any setting is applied and before init.
    if (!entry.conf.iocp_share.empty() && ntp.use_shared_iocp(entry.conf.iocp_share) != 0) {
        OVK_LOG("netsrv.ntp_instance->use_shared_iocp failed");
        return -1;
    }
    ntp.m_params = entry.conf.ntp.params;
    ntp.recv_bufsize = entry.conf.recv_bufsize;
    ntp.send_bufsize = entry.conf.send_bufsize;
    ntp.connect_timeout = entry.conf.connect_timeout;
    ntp.send_timeout = entry.conf.send_timeout;
    ntp.recv_timeout = entry.conf.recv_timeout;
    ntp.max_connections = entry.conf.max_connections;
    ntp.ssl_on_accept = entry.conf.ssl_on_accept ? 1 : 0;
    // The close callback and all settings must be in place before init, which is the last step.
    ntp.m_close_callback = close_callback;
    if (ntp.init() != 0) {
        OVK_LOG("netsrv.ntp_instance->init failed");
        return -1;
    }
    return 0;
}

int ovknetsrv::_init_btp(_st_netsrv& entry) {
    // Idempotent like _init_ntp. The database instances may still be null here if they were not
    // made before.
    if (entry.btp_instance) return 0;
    entry.btp_instance.reset(entry.btp_create(entry.ntp_instance.get()));
    if (!entry.btp_instance) {
        OVK_LOG("netsrv.btp_create failed");
        return -1;
    }
    if (entry.btp_instance->init(entry.rdbi_instance.get(), entry.ldbi_instance.get()) != 0) {
        OVK_LOG("netsrv.btp_instance->init failed");
        return -1;
    }
    // Parameters are copied only after init succeeds, so init itself runs without them.
    entry.btp_instance->m_params = entry.conf.btp.params;
    return 0;
}

int ovknetsrv::_init_md(_st_netsrv& entry) {
    // Idempotent; the dispatcher keeps raw pointers to the entry's transport and framing, which
    // the entry owns.
    if (entry.md_instance) return 0;
    entry.md_instance.reset(entry.md_create());
    if (!entry.md_instance) {
        OVK_LOG("netsrv.md_create failed");
        return -1;
    }
    entry.md_instance->set_ntp(entry.ntp_instance.get());
    entry.md_instance->set_btp(entry.btp_instance.get());
    return 0;
}

int ovknetsrv::create(const std::string& nsid, session_callback close_callback) {
    _st_netsrv* entry = _find(nsid);
    if (entry == nullptr) {
        OVK_LOG("this->create failed");
        return -1;
    }
    // Addresses and ports are read from the stored record at this point, so clear_ipaddrs,
    // set_ipaddr and set_port take effect only if called before create.
    if (_create(*entry, nsid, entry->conf.ipaddrs, entry->conf.ports, close_callback) != 0) {
        OVK_LOG("this->create failed");
        return -1;
    }
    return 0;
}

int ovknetsrv::_create(_st_netsrv& entry, const std::string& nsid, const std::vector<std::string>& ipaddrs,
                       const std::vector<std::uint16_t>& ports, const session_callback& close_callback) {
    // A running service cannot be started twice; _teardown clears the flag, which allows a later
    // start.
    if (entry.running.load()) {
        OVK_LOG("netsrv has been ran with id '%s'", nsid.c_str());
        return -1;
    }
    std::call_once(g_descriptor_limit_once, [] {
        if (ovkplatform::linux_process::raise_descriptor_limit() != 0) {
            OVK_LOG("raise_descriptor_limit failed <%d: %s>", errno,
                    ovkplatform::linux_process::errno_text(errno).c_str());
        }
    });
    // The order matters: the framing is built with the transport, the dispatcher is wired to both,
    // and modules are registered into the dispatcher. A failed step returns without teardown; the
    // components built so far stay in the entry and are reused by a later create, since each step
    // skips an existing instance.
    const std::pair<const char*, std::function<int()>> steps[] = {
        {"this->_create_dbi failed", [&] { return _create_dbi(entry); }},
        {"this->_create_ntp failed", [&] { return _create_ntp(entry, close_callback); }},
        {"this->_create_btp failed", [&] { return _create_btp(entry); }},
        {"this->_create_md failed", [&] { return _create_md(entry); }},
        {"this->_load_module failed", [&] { return _load_module(entry); }},
    };
    for (const auto& [failed, step] : steps) {
        if (step() != 0) {
            OVK_LOG("%s", failed);
            return -1;
        }
    }
    ovkmd& md = *entry.md_instance;
    md.m_rdbi_entry = entry.rdbi_create;
    md.m_rdbi_id = entry.conf.rdbi.db_id;
    md.m_ldbi_entry = entry.ldbi_create;
    md.m_ldbi_id = entry.conf.ldbi.db_id;
    // Only this last step undoes the start on failure; the steps above leave their components for
    // reuse.
    if (md.create_server(entry.conf.addrmode, ipaddrs, ports, entry.conf.worker_count) != 0) {
        OVK_LOG("iter->second.md_instance->create_server failed");
        // Undo what the start began: threads, listeners and the components built for it.
        _teardown(entry);
        return -1;
    }
    // Set only once the server runs, so requests made during the start are refused by the running
    // checks.
    entry.running.store(true);
    return 0;
}

int ovknetsrv::_create_dbi(_st_netsrv& entry) {
    // A factory registered in code wins over the record's library, and an instance made by
    // register_rdbi is kept; the same holds for the local database below.
    if (entry.rdbi_create == nullptr &&
        _load_factory(entry.rdbi_handle, entry.conf.rdbi.library, "ovkdbi_create", entry.rdbi_create) != 0) {
        return -1;
    }
    if (!entry.rdbi_instance) {
        entry.rdbi_instance.reset(entry.rdbi_create());
        if (!entry.rdbi_instance) {
            OVK_LOG("netsrv.rdbi_create failed");
            return -1;
        }
    }
    if (entry.ldbi_create == nullptr &&
        _load_factory(entry.ldbi_handle, entry.conf.ldbi.library, "ovkdbi_create", entry.ldbi_create) != 0) {
        return -1;
    }
    if (!entry.ldbi_instance) {
        entry.ldbi_instance.reset(entry.ldbi_create());
        if (!entry.ldbi_instance) {
            OVK_LOG("netsrv.ldbi_create failed");
            return -1;
        }
    }
    return 0;
}

int ovknetsrv::_create_ntp(_st_netsrv& entry, const session_callback& close_callback) {
    // Each component library must export its factory under a fixed symbol: ovkntp_create,
    // ovkbtp_create or ovkmd_create.
    return create_component(
        entry.ntp_handle, entry.conf.ntp.library, "ovkntp_create", entry.ntp_create,
        [&] { return _init_ntp(entry, close_callback); }, "this->_init_ntp failed");
}

int ovknetsrv::_create_btp(_st_netsrv& entry) {
    return create_component(
        entry.btp_handle, entry.conf.btp.library, "ovkbtp_create", entry.btp_create,
        [&] { return _init_btp(entry); }, "this->_init_btp failed");
}

int ovknetsrv::_create_md(_st_netsrv& entry) {
    return create_component(
        entry.md_handle, entry.conf.md.library, "ovkmd_create", entry.md_create,
        [&] { return _init_md(entry); }, "this->_init_md failed");
}

int ovknetsrv::_load_module(_st_netsrv& entry) {
    // Builds the list from the record if no register_module call did so.
    _build_bslist(entry);
    for (auto& item : entry.bslist) {
        _st_module_reg& reg = item.second;
        // A module without a factory registered in code comes from its library's ovkmodule_create.
        // Any failure stops the loop, and modules handled before it stay registered with the
        // dispatcher.
        if (reg.create == nullptr) {
            if (reg.handle == nullptr) reg.handle = ovkcppbase::ovkfile::load_lib(reg.module.library);
            if (reg.handle == nullptr) {
                OVK_LOG("ovkfile::load_lib failed with bsid '%s'", item.first.c_str());
                return -1;
            }
            void* api = ovkcppbase::ovkfile::load_libapi(reg.handle, "ovkmodule_create");
            if (api == nullptr) {
                OVK_LOG("ovkfile::load_libapi failed with bsid '%s'", item.first.c_str());
                return -1;
            }
            reg.create = reinterpret_cast<module_factory>(api);
        }
        // Registered under the list key, the bsid, with the configured name and note.
        entry.md_instance->register_module(reg.module.name, item.first, reg.module.note, reg.create);
    }
    return 0;
}

void ovknetsrv::_unlink_foreign_peers(ovkmd* md, ovkntp* ntp) {
    // Every worker of every service is parked and this service's I/O threads have ended: nothing else
    // touches the links now.
    std::vector<ovksession*> sessions;
    ntp->copy_sessions(sessions);
    for (ovksession* s : sessions) {
        if (s == nullptr) continue;
        // Waits on s from other services end here; s's own waits on its peers go with s.
        for (const auto& w : s->take_waiters(false)) {
            if (w.first->md() != md) w.first->md()->post(w.first, w.second);
        }
        // Only children belonging to other services are handled here; this service's own children
        // go with it.
        for (ovksession* c : s->child_session()) {
            if (c == nullptr || c->md() == md) continue;
            c->remove_waiters_of(md);
            // Callbacks made on behalf of a parent that is going away must never run.
            c->take_connected_callback();
            // The child's close callback is taken without being run; only a log line records that
            // it was dropped.
            if (c->take_close_callback()) _report_dropped(c);
            ovkmd::unlink_child(s, c, c);
        }
        ovksession* parent = s->parent_session;
        if (parent != nullptr && parent->md() != md) {
            parent->remove_waiters_of(md);
            ovkmd::unlink_child(parent, s, parent);
            // Each callback taken from s gives one count back to the parent, so the parent does
            // not keep counting a child whose callbacks will never run.
            if (s->take_connected_callback()) give_back_parent_count(parent);
            if (s->take_close_callback()) {
                _report_dropped(s);
                give_back_parent_count(parent);
            }
            // A connect item of s parked on the parent would reach a dispatcher that is going away.
            std::vector<std::pair<ovksession*, int>> parked = parent->take_deferred();
            for (const auto& item : parked) {
                if (item.first->md() != md) parent->defer_item(item.first, item.second);
            }
        }
        // Items of other services' sessions parked on s still carry their counts: hand them back.
        for (const auto& item : s->take_deferred()) {
            if (item.first->md() != md) item.first->md()->post(item.first, item.second);
        }
    }
}

void ovknetsrv::_report_dropped(ovksession* session) {
    // Logs only; the dropped callback is never invoked.
    OVK_LOG("close callback of session %p dropped: a service of its pair stops", static_cast<void*>(session));
}

void ovknetsrv::_run_close_callbacks(ovkntp& ntp) {
    // The service's threads are gone: a session still open never closes by itself, so whoever waits for
    // its close (a synchronous request, a dialog) learns it here.
    std::vector<ovksession*> sessions;
    ntp.copy_sessions(sessions);
    for (ovksession* s : sessions) {
        if (s == nullptr || !s->has_close_callback()) continue;
        // Taking the callback means it runs at most once, and a skipped pending accept loses it
        // without running.
        session_callback cb = s->take_close_callback();
        // A pending accept has no connection yet: nobody waits for it.
        if (s->nr == nrNetworkRoleWithServer && s->step.load() == 0) continue;
        // One that had begun to close keeps its outcome; any other was cut short.
        if (s->close_time == 0) s->set_error(-1, "the service stopped");
        try {
            // The callback gets the parent when there is one, else the session twice. Only
            // std::exception is caught and logged; the loop then goes on with the next session.
            cb(s->parent_session != nullptr ? s->parent_session : s, s);
        } catch (const std::exception& e) {
            OVK_LOG("close callback of session %p raised <%s>", static_cast<void*>(s), e.what());
        }
    }
}

void ovknetsrv::_teardown(_st_netsrv& entry) {
    // Cleared first so that create_async_request and create_sync_request refuse new work during
    // teardown.
    entry.running.store(false);
    ovkmd* md = entry.md_instance.get();
    ovkntp* ntp = entry.ntp_instance.get();
    // Listeners close before anything else so no new connection arrives while the service is taken
    // apart.
    if (ntp != nullptr) ntp->close_listeners();
    if (md != nullptr && ntp != nullptr) {
        // Park the workers of every running service (this one's included), and the I/O threads of the
        // others (their modules may run there), so that nothing touches a session of this service while
        // its links are cut. This service's own I/O threads end here, or its handlers on a shared pool.
        std::vector<ovkmd*> parked;
        std::vector<ovkiocp*> parked_io;
        // Each pool once: services may share one.
        auto park_io = [&parked_io](ovkiocp& io) {
            if (std::find(parked_io.begin(), parked_io.end(), &io) != parked_io.end()) return;
            io.pause();
            parked_io.push_back(&io);
        };
        for (auto& item : m_netsrvs()) {
            ovkmd* other = item.second->md_instance.get();
            // Only dispatchers whose server was created are parked and later resumed; this
            // service's own dispatcher is among them.
            if (other == nullptr || !other->created()) continue;
            other->pause_workers();
            parked.push_back(other);
            ovkntp* other_ntp = item.second->ntp_instance.get();
            // This service's own pool is not parked here: stop_io ends its threads below, unless
            // the pool is shared.
            if (other != md && other_ntp != nullptr) park_io(other_ntp->iocp());
        }
        // A pool shared with another service runs on for it: parked here, this service's part of it
        // is muted and closed.
        if (ntp->shares_iocp()) park_io(ntp->iocp());
        // The order is needed: I/O stops, then the workers end, and only then are links cut, while
        // everything else is still parked.
        ntp->stop_io();
        md->destroy_server();
        _unlink_foreign_peers(md, ntp);
        // Pools resume before the other services' workers; this service's own workers are not
        // resumed, since destroy_server ended them.
        for (ovkiocp* io : parked_io) io->resume();
        for (ovkmd* other : parked) {
            if (other != md) other->resume_workers();
        }
    } else if (md != nullptr) {
        // Without a transport there are no sessions to unlink or call back; only the server is
        // stopped.
        md->destroy_server();
    }
    if (ntp != nullptr) {
        // Before the modules go: a callback may read its parent's module.
        _run_close_callbacks(*ntp);
        std::vector<ovksession*> sessions;
        ntp->copy_sessions(sessions);
        for (ovksession* s : sessions) {
            if (s == nullptr) continue;
            // Each module is taken out of its session, so it is released once and deleted when the
            // unique_ptr leaves scope; a raised std::exception is logged and the loop goes on.
            if (std::unique_ptr<ovkmodule> module = s->take_module()) {
                try {
                    module->release(s);
                } catch (const std::exception& e) {
                    OVK_LOG("release of the module of session %p raised <%s>", static_cast<void*>(s),
                            e.what());
                }
            }
        }
    }
    // The dispatcher goes first, before the transport and framing it points to; each database
    // object's thread_exit is called before it is deleted.
    entry.md_instance.reset();
    entry.ntp_instance.reset();
    entry.btp_instance.reset();
    if (entry.rdbi_instance) {
        entry.rdbi_instance->thread_exit();
        entry.rdbi_instance.reset();
    }
    if (entry.ldbi_instance) {
        entry.ldbi_instance->thread_exit();
        entry.ldbi_instance.reset();
    }
    // Only the handles are forgotten; the factory pointers and the module list stay, so a later
    // create on this entry reuses them without loading again.
    _free_lib(entry.md_handle);
    _free_lib(entry.ntp_handle);
    _free_lib(entry.btp_handle);
    for (auto& item : entry.bslist) _free_lib(item.second.handle);
    _free_lib(entry.rdbi_handle);
    _free_lib(entry.ldbi_handle);
}

void ovknetsrv::destroy(const std::string& nsid) {
    auto it = m_netsrvs().find(nsid);
    // An unknown nsid is ignored. The entry stays in the registry with its record, so create can
    // start it again.
    if (it == m_netsrvs().end()) return;
    _teardown(*it->second);
}

void ovknetsrv::destroy_all() {
    registry& reg = m_netsrvs();
    // Every entry is torn down in key order, then all factory pointers are cleared before the
    // registry is emptied, so no entry keeps a pointer into library code.
    for (auto& item : reg) {
        _st_netsrv& entry = *item.second;
        _teardown(entry);
        entry.ntp_create = nullptr;
        entry.btp_create = nullptr;
        entry.md_create = nullptr;
        entry.rdbi_create = nullptr;
        entry.ldbi_create = nullptr;
        for (auto& b : entry.bslist) b.second.create = nullptr;
    }
    reg.clear();
}

void ovknetsrv::clear_ipaddrs(const std::string& nsid) {
    auto it = m_netsrvs().find(nsid);
    if (it != m_netsrvs().end()) it->second->conf.ipaddrs.clear();
}

void ovknetsrv::set_ipaddr(const std::string& nsid, const std::string& ipaddr) {
    auto it = m_netsrvs().find(nsid);
    // Replaces the whole list with this one address; the same holds for the port below.
    if (it != m_netsrvs().end()) it->second->conf.ipaddrs = {ipaddr};
}

void ovknetsrv::set_port(const std::string& nsid, std::uint16_t port) {
    auto it = m_netsrvs().find(nsid);
    if (it != m_netsrvs().end()) it->second->conf.ports = {port};
}

void ovknetsrv::set_send_timeout(const std::string& nsid, std::uint32_t seconds) {
    _set_timeout(nsid, &_st_netsrv_conf::send_timeout, &ovkntp::send_timeout, seconds);
}

void ovknetsrv::set_recv_timeout(const std::string& nsid, std::uint32_t seconds) {
    _set_timeout(nsid, &_st_netsrv_conf::recv_timeout, &ovkntp::recv_timeout, seconds);
}

void ovknetsrv::_set_timeout(const std::string& nsid, std::uint32_t _st_netsrv_conf::*conf_field,
                             std::uint32_t ovkntp::*ntp_field, std::uint32_t seconds) {
    auto it = m_netsrvs().find(nsid);
    if (it == m_netsrvs().end()) return;
    // The record always takes the value; the existing transport takes it too, but only while the
    // service is not running.
    it->second->conf.*conf_field = seconds;
    // Registering made the transport already; it takes the new value before the service starts.
    if (it->second->ntp_instance && !it->second->running.load())
        it->second->ntp_instance.get()->*ntp_field = seconds;
}

bool ovknetsrv::running(const std::string& nsid) {
    auto it = m_netsrvs().find(nsid);
    return it != m_netsrvs().end() && it->second->running.load();
}

std::vector<std::uint16_t> ovknetsrv::listen_ports(const std::string& nsid) {
    auto it = m_netsrvs().find(nsid);
    if (it == m_netsrvs().end() || !it->second->running.load() || !it->second->ntp_instance) return {};
    return it->second->ntp_instance->listen_ports();
}

std::uint32_t ovknetsrv::connections(const std::string& nsid, int role) {
    auto it = m_netsrvs().find(nsid);
    // A role outside 1 to 2 returns 0 instead of indexing m_connections; 0 also comes back when
    // the service or its transport is missing.
    if (it == m_netsrvs().end() || !it->second->ntp_instance || role < 1 || role > 2) return 0;
    return it->second->ntp_instance->m_connections[role].load();
}

ovksession* ovknetsrv::create_async_request(const std::string& ipaddr, std::uint16_t port,
                                            const std::string& nsid, const std::string& bsid, int kind,
                                            const std::string& target, ovksession* parent, bool pclosec,
                                            bool flag, session_callback connected, session_callback closed) {
    _st_netsrv* entry = _find(nsid);
    if (entry == nullptr) return nullptr;
    if (!entry->running.load()) {
        OVK_LOG("netsrv with id '%s' is not running", nsid.c_str());
        return nullptr;
    }
    if (!entry->md_instance) {
        OVK_LOG("iter->second.md_instance is NULL");
        return nullptr;
    }
    // The user value is 0 and both callbacks are moved into the session; a null result is logged
    // and passed back to the caller.
    ovksession* session = entry->md_instance->create_client(
        bsid, target, ipaddr, port, kind, 0, parent, pclosec, flag, std::move(connected), std::move(closed));
    if (session == nullptr) OVK_LOG("iter->second.md_instance->create_client failed");
    return session;
}

namespace {

// What the caller of a synchronous request waits for.
struct _st_sync_wait {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    int errcode = 0;
    std::string errstr;
};

}  // namespace

int ovknetsrv::create_sync_request(const std::string& ipaddr, const std::string& nsid,
                                   const std::string& bsid, const std::string& target,
                                   session_callback connected) {
    _st_netsrv* entry = _find(nsid);
    if (entry == nullptr) return -1;
    if (!entry->running.load()) {
        OVK_LOG("netsrv with id '%s' is not running", nsid.c_str());
        return -1;
    }
    if (!entry->md_instance) {
        OVK_LOG("iter->second.md_instance is NULL");
        return -1;
    }
    _st_sync_wait wait;
    // The completion finds the waiter through the session's user value 1, copies the outcome under
    // the waiter's lock and wakes it; a session whose value is 0 is ignored.
    session_callback completion = [](ovksession*, ovksession* session) {
        auto* w = reinterpret_cast<_st_sync_wait*>(static_cast<std::uintptr_t>(session->user_value(1)));
        if (w == nullptr) return;
        std::lock_guard<std::mutex> lock(w->lock);
        w->errcode = session->errcode.load();
        w->errstr = session->errstr();
        w->done = true;
        w->done_cv.notify_all();
    };
    // The address of the stack object goes into the session; it stays valid because this function
    // returns only after done is set, or before any session exists.
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&wait));
    // The session dials ipaddr on the fixed port 61002 with kind 0, no parent and both flags off.
    ovksession* session =
        entry->md_instance->create_client(bsid, target, ipaddr, 61002, 0, value, nullptr, false, false,
                                          std::move(connected), std::move(completion));
    if (session == nullptr) {
        OVK_LOG("iter->second.md_instance->create_client failed");
        return -1;
    }
    std::unique_lock<std::mutex> lock(wait.lock);
    // Waits without a time limit until the completion has run, either at the session's close or
    // from _run_close_callbacks when the service stops.
    wait.done_cv.wait(lock, [&wait] { return wait.done; });
    // Only errcode decides the result; errstr is copied but not logged.
    if (wait.errcode != 0) {
        OVK_LOG("iter->second.md_instance->create_client return '%d'", wait.errcode);
        return -1;
    }
    return 0;
}

}  // namespace ovkcppnet
