// The configuration of the application "tarnkeep".
#include "common/xml/xml_tarn_keep.h"

#include "common/xml/netsrv_registrar.h"
#include "ovkbtphttp/ovkbtphttp.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkntphttp/ovkntphttp.h"
#include "ovktimer/ovktimer.h"

namespace ovkproduct {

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
    netsrv_registrar::service_def services[] = {{netsrv_registrar::mng_http_record(dbi),
                                                 netsrv_registrar::mng_http_modules(), &ovkcppnet::ovkntphttp_create,
                                                 &ovkcppnet::ovkbtphttp_create}};
    if (const char* failed = netsrv_registrar::register_services(dbi, services)) {
        OVK_LOG("%s", failed);
        return -1;
    }
    return 0;
}

int xml_tarn_keep::_init_net_timer(ovkcppnet::ovktimer& timer) {
    netsrv_registrar::insert_dbi(netsrv_registrar::timer_dbi_none());
    if (timer.register_module({}) != 0) {
        OVK_LOG("timer.register_module failed");
        return -1;
    }
    return 0;
}

}  // namespace ovkproduct
