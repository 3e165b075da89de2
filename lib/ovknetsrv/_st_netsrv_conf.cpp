// The process-wide maps of published configuration records.
#include "ovknetsrv/_st_netsrv_conf.h"

namespace ovkcppnet {

std::map<std::string, _st_dbi_conf> published_dbi_confs;
std::map<std::string, _st_netsrv_conf> published_netsrv_confs;

void _publish_confs(const std::map<std::string, _st_dbi_conf>& dbi_confs,
                    const std::map<std::string, _st_netsrv_conf>& netsrv_confs) {
    // Copy first so that passing the published maps themselves leaves them intact.
    std::map<std::string, _st_dbi_conf> dbis(dbi_confs);
    std::map<std::string, _st_netsrv_conf> netsrvs(netsrv_confs);
    published_dbi_confs = std::move(dbis);
    published_netsrv_confs = std::move(netsrvs);
}

}  // namespace ovkcppnet
