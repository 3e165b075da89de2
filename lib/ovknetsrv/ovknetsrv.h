// The service container: one process-wide registry of network services keyed by service name, which
// registers services and their components from records, starts and stops them, points their listeners
// at other addresses and opens outgoing sessions through them.
// Its dynamic-library road is kept because the program's design asks for it: all factories are in code.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ovknetsrv/_st_netsrv_conf.h"
#include "ovksession/ovksession.h"

namespace ovkcppbase {
class ovkdbi;
}

namespace ovkcppnet {

class ovkntp;
class ovkbtp;
class ovkmd;

class ovknetsrv {
  public:
    ovknetsrv();
    // Tears every service down (destroy_all); a second container or a second call finds nothing to do.
    virtual ~ovknetsrv();
    ovknetsrv(const ovknetsrv&) = delete;
    ovknetsrv& operator=(const ovknetsrv&) = delete;

    // Registration, in this order: add, register_ldbi, register_rdbi, register_ntp, register_btp,
    // register_md, then register_module once per module row. add keeps the first record of an nsid.
    static void add(const _st_netsrv_conf& conf);
    static int register_ldbi(const std::string& nsid);
    static int register_rdbi(const std::string& nsid);
    static int register_ntp(const std::string& nsid, ntp_factory create);
    static int register_btp(const std::string& nsid, btp_factory create);
    static int register_md(const std::string& nsid);
    static int register_module(const std::string& nsid, const _st_module_reg& reg);

    // Starts a registered service; close_callback becomes the close callback of accepted sessions when this
    // start builds the transport. A start that fails undoes what it started.
    static int create(const std::string& nsid, session_callback close_callback);
    // Stops a service: listeners closed, I/O threads and workers joined, links to sessions of other
    // services cut (those sessions are told to close), modules released, components deleted. The entry
    // stays, so create can start it again.
    static void destroy(const std::string& nsid);
    // Tears every service down and empties the registry; what the application calls at exit.
    static void destroy_all();

    static void clear_ipaddrs(const std::string& nsid);
    static void set_ipaddr(const std::string& nsid, const std::string& ipaddr);
    static void set_port(const std::string& nsid, std::uint16_t port);
    // Replace the send or the receive time-out (seconds) of a registered service that does not run.
    static void set_send_timeout(const std::string& nsid, std::uint32_t seconds);
    static void set_recv_timeout(const std::string& nsid, std::uint32_t seconds);

    // Opens an outgoing session through the running service nsid: to ipaddr:port, with module bsid, as a
    // child of parent (when given; pclosec: the two close together). connected runs once the connect has
    // ended (also when it failed: check the new session's errcode) with (parent or new session, new
    // session), on a worker of nsid (the new session's first event, which has no module yet)
    // while no event of the parent runs; closed runs when the new session closes. The new session, or
    // null at once (service absent or not running, no dispatcher). A stop of nsid runs closed of a session
    // it takes back open, with the session's errcode set. flag is passed on unread.
    static ovksession* create_async_request(const std::string& ipaddr, std::uint16_t port,
                                            const std::string& nsid, const std::string& bsid, int kind,
                                            const std::string& target, ovksession* parent, bool pclosec,
                                            bool flag, session_callback connected, session_callback closed);
    // Opens a session to port 61002 of ipaddr and blocks until it has closed; 0, or -1 when it could not
    // start, closed with an error, or its service stopped meanwhile (the stop runs the close callbacks of
    // the sessions it takes back). Never on a thread of nsid itself, nor on the GUI thread.
    // Kept because the program's design asks for it: nothing here calls it.
    static int create_sync_request(const std::string& ipaddr, const std::string& nsid,
                                   const std::string& bsid, const std::string& target,
                                   session_callback connected);

    static bool running(const std::string& nsid);
    // Local ports the running service listens on (port 0 in the record gets a port from the system).
    static std::vector<std::uint16_t> listen_ports(const std::string& nsid);
    // Sessions of a role (nrNetworkRoleWithServer, nrNetworkRoleWithClient) the service's transport has
    // handed out and not taken back; the server count includes the one waiting in each pending accept.
    static std::uint32_t connections(const std::string& nsid, int role);

  private:
    struct _st_netsrv {
        std::atomic<bool> running{false};
        _st_netsrv_conf conf;
        void* ntp_handle = nullptr;
        void* btp_handle = nullptr;
        void* md_handle = nullptr;
        void* rdbi_handle = nullptr;
        void* ldbi_handle = nullptr;
        ntp_factory ntp_create = nullptr;
        btp_factory btp_create = nullptr;
        md_factory md_create = nullptr;
        dbi_factory rdbi_create = nullptr;
        dbi_factory ldbi_create = nullptr;
        std::unique_ptr<ovkntp> ntp_instance;
        std::unique_ptr<ovkbtp> btp_instance;
        std::unique_ptr<ovkmd> md_instance;
        std::unique_ptr<ovkcppbase::ovkdbi> rdbi_instance;
        std::unique_ptr<ovkcppbase::ovkdbi> ldbi_instance;
        std::map<std::string, _st_module_reg> bslist;
    };
    using registry = std::map<std::string, std::unique_ptr<_st_netsrv>>;

    // m_netsrvs: built on first use, before any container instance is complete, so it outlives them.
    static registry& m_netsrvs();
    static _st_netsrv* _find(const std::string& nsid);
    static void _set_timeout(const std::string& nsid, std::uint32_t _st_netsrv_conf::*conf_field,
                             std::uint32_t ovkntp::*ntp_field, std::uint32_t seconds);
    static int _init_ntp(_st_netsrv& entry, const session_callback& close_callback);
    static int _init_btp(_st_netsrv& entry);
    static int _init_md(_st_netsrv& entry);
    static void _build_bslist(_st_netsrv& entry);
    static int _create(_st_netsrv& entry, const std::string& nsid, const std::vector<std::string>& ipaddrs,
                       const std::vector<std::uint16_t>& ports, const session_callback& close_callback);
    static int _create_dbi(_st_netsrv& entry);
    static int _create_ntp(_st_netsrv& entry, const session_callback& close_callback);
    static int _create_btp(_st_netsrv& entry);
    static int _create_md(_st_netsrv& entry);
    static int _load_module(_st_netsrv& entry);
    static void _teardown(_st_netsrv& entry);
    static void _unlink_foreign_peers(ovkmd* md, ovkntp* ntp);
    // Runs the close callback of every session the stopped transport still holds open (its error set
    // unless its close had begun), with its parent or itself as the first argument; a pending accept's
    // is dropped. The service's threads have ended.
    static void _run_close_callbacks(ovkntp& ntp);
    // Logs a close callback that will never run: its session and its parent are in two services and
    // one of them stops.
    static void _report_dropped(ovksession* session);
};

}  // namespace ovkcppnet
