// The configuration of the application "dunmarsh.client".
#include "common/xml/xml_dunmarsh_client.h"

#include "common/xml/netsrv_registrar.h"
#include "ovkbtphttp/ovkbtphttp.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkntphttp/ovkntphttp.h"
#include "ovktimer/ovktimer.h"

namespace ovkproduct {

int xml_dunmarsh_client::init_net(ovkcppnet::ovktimer& timer) {
    if (_init_net_netsrv() != 0) {
        OVK_LOG("xml_dunmarsh_client::_init_net_netsrv failed");
        return -1;
    }
    if (_init_net_timer(timer) != 0) {
        OVK_LOG("xml_dunmarsh_client::_init_net_timer failed");
        return -1;
    }
    return 0;
}

int xml_dunmarsh_client::_init_net_netsrv() {
    const ovkcppnet::_st_dbi_conf dbi = netsrv_registrar::dbi_none();
    // Port 61001, the record's default connection limit 0, and the framing under its other name.
    ovkcppnet::_st_netsrv_conf conf = netsrv_registrar::mng_http_record(dbi);
    conf.ports = {61001};
    conf.max_connections = 0;
    conf.btp = netsrv_registrar::btp_record("btp.btphttp", "ovkcppnet.btphttp.dll");
    netsrv_registrar::service_def services[] = {{conf, netsrv_registrar::mng_http_modules(),
                                                 &ovkcppnet::ovkntphttp_create,
                                                 &ovkcppnet::ovkbtphttp_create}};
    if (const char* failed = netsrv_registrar::register_services(dbi, services)) {
        OVK_LOG("%s", failed);
        return -1;
    }
    return 0;
}

int xml_dunmarsh_client::_init_net_timer(ovkcppnet::ovktimer&) {
    // Its own database record; the timer gets no module and is not asked to register any.
    ovkcppnet::_st_dbi_conf dbi;
    dbi.db_id = "db.ovkproduct";
    dbi.name = "dbi.mysql";
    dbi.library = "/com/quorvandel/ovkcppbase/lib/libovkcppbase.dbimysql.so";
    dbi.host = "127.0.0.1";
    dbi.port = 3306;
    dbi.charset = "gbk";
    dbi.min_connections = 4;
    dbi.max_connections = 4;
    netsrv_registrar::insert_dbi(dbi);
    return 0;
}

}  // namespace ovkproduct
