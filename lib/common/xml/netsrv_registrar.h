// The registration steps every application's configuration class shares: the tuning parameters, the
// database and component records, the management service's record and modules, and the registration of
// a service with its components and modules.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "ovkdbinone/_st_dbi_conf.h"
#include "ovknetsrv/_st_netsrv_conf.h"

namespace ovkcppnet {
class ovktimer;
}

namespace ovkproduct {

class netsrv_registrar {
  public:
    netsrv_registrar() = delete;

    // One module of a service: its route id, its information row and its factory (null: taken from the
    // library when the service is created).
    struct module_def {
        const char* bsid;
        const char* name;
        const char* library;
        const char* note;
        ovkcppnet::module_factory create;
    };

    // One service to register: its record, its modules and its component factories.
    struct service_def {
        ovkcppnet::_st_netsrv_conf conf;
        std::span<const module_def> modules;
        ovkcppnet::ntp_factory ntp_create;
        ovkcppnet::btp_factory btp_create;
    };

    // The database record every service uses, "db.none".
    static ovkcppnet::_st_dbi_conf dbi_none();
    // The "db.none" stand-in the timer configurations offer; the registry keeps an earlier record.
    static ovkcppnet::_st_dbi_conf timer_dbi_none();
    // Inserts dbi into the database configuration registry unless its id is there already.
    static void insert_dbi(const ovkcppnet::_st_dbi_conf& dbi);
    // The timer configuration of an application without timer modules: the "db.none" stand-in, and an
    // empty set of modules for the timer. Null on success, else the message of the failed step.
    static const char* register_no_timer_modules(ovkcppnet::ovktimer& timer);

    static ovkcppnet::_st_md_conf md_general();
    static ovkcppnet::_st_ntp_conf ntp_record(const char* name, const char* library);
    static ovkcppnet::_st_btp_conf btp_record(const char* name, const char* library);

    // The settings every service shares: 8 I/O contexts, 16 workers, the seeded listen lists (one empty
    // address, port 61002), 65535-byte buffers, an 8 s connect time-out; send and receive time-outs as given.
    static ovkcppnet::_st_netsrv_conf service_record(const char* nsid, const ovkcppnet::_st_dbi_conf& dbi,
                                                     std::uint32_t io_timeout, std::uint32_t max_connections);
    // "nsid.mng.http": the HTTP client service of the version check and the downloads.
    static ovkcppnet::_st_netsrv_conf mng_http_record(const ovkcppnet::_st_dbi_conf& dbi);
    // Its two modules with their built-in factories, fetch ("0x01-0x01-c") first.
    static std::span<const module_def> mng_http_modules();

    // Publishes the dispatcher's tuning, inserts dbi, registers each service in order and publishes the
    // records. Null on success, else the message of the step that failed; the steps before it stay done.
    static const char* register_services(const ovkcppnet::_st_dbi_conf& dbi, std::span<service_def> services);

  private:
    using netsrv_conf_map = std::map<std::string, ovkcppnet::_st_netsrv_conf>;
    static const char* _register_service(service_def& service, netsrv_conf_map& confs);
};

}  // namespace ovkproduct
