// The configuration of the application "kwel.client".
#include "common/xml/xml_kwel.h"

#include <cstdint>
#include <map>
#include <string>

#include "common/xml/netsrv_registrar.h"
#include "ovkbtphttp/ovkbtphttp.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkdbinone/ovkdbinone.h"
#include "ovkntphttp/ovkntphttp.h"
#include "ovktimer/_st_timer_module.h"
#include "ovktimer/ovktimer.h"

namespace ovkproduct {

// Registers the service first and the timer second, stopping at the first failure, so a failed
// service registration skips the timer step; each failure is logged here and by the step itself.
int xml_kwel::init_net(ovkcppnet::ovktimer& timer) {
    if (_init_net_netsrv() != 0) {
        OVK_LOG("xml_kwel::_init_net_netsrv failed");
        return -1;
    }
    if (_init_net_timer(timer) != 0) {
        OVK_LOG("xml_kwel::_init_net_timer failed");
        return -1;
    }
    return 0;
}

int xml_kwel::_init_net_netsrv() {
    // This one record is used both to build the service record and to register the services.
    const ovkcppnet::_st_dbi_conf dbi = netsrv_registrar::dbi_none();
    // No built-in factory: each module comes from its library when the service is created.
    const netsrv_registrar::module_def modules[] = {
        {"0x01-0x01-c", "mr0101c", "common.mr0101c.dll", "http文件下载缓存客户端模块", nullptr},
        {"0x01-0x0b-c", "mr010bc", "common.mr010bc.dll", "http数据发送客户端模块", nullptr},
        {"0x01-0x0c-c", "mr010cc", "common.mr010cc.dll", "keepalive与业务交互客户端模块", nullptr},
        {"0x01-0x0d-c", "mr010dc", "common.mr010dc.dll", "软件在线安装客户端模块", nullptr},
    };
    // One service: the management HTTP record with the four library modules above in place of its
    // default module list, plus the HTTP transport and framing factories.
    netsrv_registrar::service_def services[] = {{netsrv_registrar::mng_http_record(dbi), modules,
                                                 &ovkcppnet::ovkntphttp_create,
                                                 &ovkcppnet::ovkbtphttp_create}};
    // register_services gives null on success and otherwise the failure text, which is logged as
    // it stands.
    if (const char* failed = netsrv_registrar::register_services(dbi, services)) {
        OVK_LOG("%s", failed);
        return -1;
    }
    return 0;
}

int xml_kwel::_init_net_timer(ovkcppnet::ovktimer& timer) {
    const ovkcppnet::_st_dbi_conf dbi = netsrv_registrar::timer_dbi_none();
    // Inserted before the rows are built, since each row carries a copy of this record.
    netsrv_registrar::insert_dbi(dbi);
    // Two periodic plug-in rows that name no plug-in factory: the timer refuses them.
    const struct {
        const char* id;
        std::uint32_t period_seconds;
    } rows[] = {{"terminal.p0101", 1800}, {"terminal.p0102", 3600}};
    std::map<std::string, ovkcppnet::_st_timer_module> modules;
    for (const auto& row : rows) {
        ovkcppnet::_st_timer_module m;
        m.id = row.id;
        m.dbi = dbi;
        m.text2 = row.id;
        m.run_count = 0xffffffffu;
        // Periods of 1800 s for "terminal.p0101" and 3600 s for "terminal.p0102".
        m.period_seconds = row.period_seconds;
        m.dbi_create = &ovkcppbase::ovkdbinone::create;
        // Keyed by id, so a repeated id would keep only its last row; the two ids differ, so the
        // map holds two entries.
        modules[m.id] = m;
    }
    if (timer.register_module(modules) != 0) {
        OVK_LOG("timer.register_module failed");
        return -1;
    }
    return 0;
}

}  // namespace ovkproduct
