// Owner of the process's module timer and its start.
#include "common/util/util_timer.h"

#include "ovkdbglog/ovkdbglog.h"

namespace ovkproduct {

ovkcppnet::ovktimer util_timer::m_timer;

int util_timer::service_start() {
    if (m_timer.create() != 0) {
        OVK_LOG("m_timer.create failed");
        return -1;
    }
    return 0;
}

}  // namespace ovkproduct
