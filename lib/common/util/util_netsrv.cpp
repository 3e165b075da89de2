// Owner of the process's service container and the start of one registered network service by name.
#include "common/util/util_netsrv.h"

#include <utility>

#include "ovkdbglog/ovkdbglog.h"

namespace ovkproduct {

ovkcppnet::ovknetsrv util_netsrv::m_netsrv;

int util_netsrv::service_start(const std::string& nsid, ovkcppnet::session_callback close_callback) {
    if (m_netsrv.create(nsid, std::move(close_callback)) != 0) {
        OVK_LOG("m_netsrv.create failed");
        return -1;
    }
    return 0;
}

}  // namespace ovkproduct
