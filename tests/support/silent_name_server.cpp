// A name server that never answers, made real: the test (or a program of it) runs in a network and mount
// namespace of its own whose resolv.conf names only a server that takes every query and stays silent, with
// time-outs of minutes.
#include "support/silent_name_server.h"

#include "support/name_server_namespace.h"

namespace zandrel_test {

namespace {

// Long enough that a wait for the name server is unmistakable: minutes, where a cancel takes moments.
constexpr const char* k_options = "timeout:30 attempts:5";

}  // namespace

bool silent_name_server::run_current_test(const std::vector<std::pair<std::string, std::string>>& env) {
    return name_server_namespace::run_current_test(name_server_namespace::silent(k_options), env);
}

}  // namespace zandrel_test
