// The configuration of the application "tarnkeep".
#include "common/xml/xml_tarn_keep.h"

#include "common/xml/netsrv_registrar.h"
#include "ovkbtphttp/ovkbtphttp.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkntphttp/ovkntphttp.h"

namespace ovkproduct {

// Same order as the other applications: a service registration failure returns -1 before the timer
// step runs.
int xml_tarn_keep::init_net(ovkcppnet::ovktimer& timer) {
    if (_init_net_netsrv() != 0) {
        OVK_LOG("xml_tarn_keep::_init_net_netsrv failed");
        return -1;
    }
    if (_init_net_timer(timer) != 0) {
        OVK_LOG("xml_tarn_keep::_init_net_timer failed");
        return -1;
    }
    return 0;
}

int xml_tarn_keep::_init_net_netsrv() {
    const ovkcppnet::_st_dbi_conf dbi = netsrv_registrar::dbi_none();
    // A single service: the management HTTP record with its default modules, the HTTP transport
    // and the HTTP framing.
    netsrv_registrar::service_def services[] = {
        {netsrv_registrar::mng_http_record(dbi), netsrv_registrar::mng_http_modules(),
         &ovkcppnet::ovkntphttp_create, &ovkcppnet::ovkbtphttp_create}};
    // Null means success; otherwise the returned text is logged.
    if (const char* failed = netsrv_registrar::register_services(dbi, services)) {
        OVK_LOG("%s", failed);
        return -1;
    }
    return 0;
}

int xml_tarn_keep::_init_net_timer(ovkcppnet::ovktimer& timer) {
    // The record registered before under "db.none" stays; the timer gets no module.
    if (const char* failed = netsrv_registrar::register_no_timer_modules(timer)) {
        // The text returned by the registrar is logged unchanged.
        OVK_LOG("%s", failed);
        return -1;
    }
    return 0;
}

}  // namespace ovkproduct
