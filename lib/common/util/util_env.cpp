// Start-up of the product layer: log on, where and as what the program runs, the name's configuration.
#include "common/util/util_env.h"

#include "common/xml/xml_dunmarsh_client.h"
#include "common/xml/xml_kwel.h"
#include "common/xml/xml_tarn_keep.h"
#include "common/xml/xml_zandrel.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "ovkfile/ovkfile.h"
#include "platform/linux_process.h"

namespace ovkproduct {

namespace {

// The configuration of one application name; null for a name that registers nothing.
struct app_config {
    const char* name;
    int (*init_net)(ovkcppnet::ovktimer& timer);
    // Logged when init_net fails.
    const char* failure;
};

// Looked up in this order.
const app_config k_app_configs[] = {
    {"zandrel", &xml_zandrel::init_net, "xml_zandrel::init_net failed"},
    {"dunmarsh.client", &xml_dunmarsh_client::init_net, "xml_dunmarsh_client::init_net failed"},
    {"tarnkeep", &xml_tarn_keep::init_net, "xml_tarn_keep::init_net failed"},
    {"kwel.client", &xml_kwel::init_net, "xml_kwel::init_net failed"},
    {"vantor.service", nullptr, nullptr},
};

}  // namespace

int util_env::init(const std::string& name, ovkcppnet::ovktimer& timer) {
    // The log's directory is the per-user state directory; the log file itself is placed there too.
    ovkcppbase::ovkdbglog::init(ovkplatform::linux_process::state_dir());
    ovkcppbase::g_dbglog_scrambled = 1;
    ovkcppbase::ovkenv::set_string("app.path", ovkcppbase::ovkfile::current_dir());
    ovkcppbase::ovkenv::set_string("app.name", name);

    for (const app_config& config : k_app_configs) {
        if (name != config.name) continue;
        if (config.init_net != nullptr && config.init_net(timer) != 0) {
            OVK_LOG("%s", config.failure);
            return -1;
        }
        return 0;
    }
    OVK_LOG("invalid appname '%s'", name.c_str());
    return -1;
}

}  // namespace ovkproduct
