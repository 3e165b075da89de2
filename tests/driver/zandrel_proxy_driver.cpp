// The proxy without the desktop program, for tests and benchmarks: starts "nsid.local.proxy" and
// "nsid.remote.proxy" the way the settings page's Start does, from the command line, prints where the
// proxy listens and stops the services on SIGINT or SIGTERM.
//
//   zandrel_proxy_driver --mode single|multi --local ADDR:PORT [--remote ADDR:PORT] [--pipe-limit N]
//                        [--send-timeout SECONDS]
//
// ADDR is dotted IPv4 text. A local PORT of 0 lets the system pick the port. --remote is required with
// --mode multi and refused with --mode single. --pipe-limit bounds the splice pipes out at once (0 refuses
// every splice), so that tests can run the relay with its pool used up. --send-timeout replaces both
// services' send time-out (1 or more seconds), so that tests can see a stalled peer's end. Once both
// services run, one line
// "listening <ADDR>:<PORT>" (the real port; ADDR 127.0.0.1 when the local address is 0.0.0.0) goes to
// standard output. Exit code 0 after a signal-driven stop, 1 when the arguments are bad or a start fails,
// with the reason on standard error. The debug log goes to $XDG_STATE_HOME/zandrel/.
//
// SIGUSR1 prints one line "connections browser=<N> outgoing=<M>": the browser-side sessions the local
// service holds (the one waiting in the pending accept included) and the outgoing sessions of the remote
// service, for tests that check that every pair gives its sessions back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/util/util_env.h"
#include "common/util/util_proxy.h"
#include "common/util/util_timer.h"
#include "common/xml/_st_proxy_service.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovknetsrv/ovknetsrv.h"
#include "ovkntptcp/ovkpipepool.h"
#include "platform/linux_process.h"

namespace {

const char k_usage[] =
    "usage: zandrel_proxy_driver --mode single|multi --local ADDR:PORT [--remote ADDR:PORT]\n"
    "                            [--pipe-limit N] [--send-timeout SECONDS]\n";

// ADDR:PORT with a dotted IPv4 ADDR and a decimal PORT in min_port..65535.
bool parse_endpoint(const char* text, unsigned min_port, std::string& addr, std::uint16_t& port) {
    const std::string s(text);
    const std::size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    addr = s.substr(0, colon);
    const std::string digits = s.substr(colon + 1);
    in_addr a{};
    if (::inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
    if (value < min_port || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// A decimal count of at most 9 digits.
bool parse_count(const char* text, std::size_t& count) {
    const std::string digits(text);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    count = std::strtoul(digits.c_str(), nullptr, 10);
    return true;
}

// What the options give besides the proxy settings; empty when not given.
struct driver_options {
    std::optional<std::size_t> pipe_limit;
    std::optional<std::uint32_t> send_timeout;
};

// Fills conf and extra from the arguments; false with a message on standard error.
bool parse_args(int argc, char** argv, ovkproduct::_st_proxy_service& conf, driver_options& extra) {
    bool have_mode = false;
    bool have_local = false;
    bool have_remote = false;
    for (int i = 1; i < argc; ++i) {
        const char* opt = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "zandrel_proxy_driver: %s needs a value\n%s", opt, k_usage);
            return false;
        }
        const char* value = argv[++i];
        if (std::strcmp(opt, "--mode") == 0) {
            if (std::strcmp(value, "single") == 0) {
                conf.mode = 1;
            } else if (std::strcmp(value, "multi") == 0) {
                conf.mode = 2;
            } else {
                std::fprintf(stderr, "zandrel_proxy_driver: --mode is single or multi, not '%s'\n", value);
                return false;
            }
            have_mode = true;
        } else if (std::strcmp(opt, "--local") == 0) {
            if (!parse_endpoint(value, 0, conf.local_ipaddr, conf.local_port)) {
                std::fprintf(stderr,
                             "zandrel_proxy_driver: --local wants IPV4:PORT (PORT 0..65535), not '%s'\n",
                             value);
                return false;
            }
            have_local = true;
        } else if (std::strcmp(opt, "--remote") == 0) {
            if (!parse_endpoint(value, 1, conf.remote_ipaddr, conf.remote_port)) {
                std::fprintf(stderr,
                             "zandrel_proxy_driver: --remote wants IPV4:PORT (PORT 1..65535), not '%s'\n",
                             value);
                return false;
            }
            have_remote = true;
        } else if (std::strcmp(opt, "--pipe-limit") == 0) {
            std::size_t limit = 0;
            if (!parse_count(value, limit)) {
                std::fprintf(stderr, "zandrel_proxy_driver: --pipe-limit wants a count, not '%s'\n", value);
                return false;
            }
            extra.pipe_limit = limit;
        } else if (std::strcmp(opt, "--send-timeout") == 0) {
            std::size_t seconds = 0;
            if (!parse_count(value, seconds) || seconds == 0) {
                std::fprintf(stderr, "zandrel_proxy_driver: --send-timeout wants seconds, not '%s'\n", value);
                return false;
            }
            extra.send_timeout = static_cast<std::uint32_t>(seconds);
        } else {
            std::fprintf(stderr, "zandrel_proxy_driver: unknown option '%s'\n%s", opt, k_usage);
            return false;
        }
    }
    if (!have_mode || !have_local) {
        std::fprintf(stderr, "zandrel_proxy_driver: --mode and --local are required\n%s", k_usage);
        return false;
    }
    if (conf.mode == 2 && !have_remote) {
        std::fprintf(stderr, "zandrel_proxy_driver: --mode multi needs --remote\n");
        return false;
    }
    if (conf.mode == 1 && have_remote) {
        std::fprintf(stderr, "zandrel_proxy_driver: --remote is only for --mode multi\n");
        return false;
    }
    return true;
}

void print_connections() {
    using ovkcppnet::ovknetsrv;
    std::printf(
        "connections browser=%u outgoing=%u\n",
        ovknetsrv::connections(ovkproduct::util_proxy::local_nsid, ovkcppnet::nrNetworkRoleWithServer),
        ovknetsrv::connections(ovkproduct::util_proxy::remote_nsid, ovkcppnet::nrNetworkRoleWithClient));
    std::fflush(stdout);
}

// Stops whatever runs and writes the log; the exit code passes through.
int finish(int code) {
    ovkproduct::util_proxy::stop();
    ovkcppnet::ovknetsrv::destroy_all();
    ovkcppbase::ovkdbglog::current()->save();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    ovkproduct::_st_proxy_service conf;
    driver_options extra;
    if (!parse_args(argc, argv, conf, extra)) return 1;
    // Before any service runs, so that no splice ever sees the default.
    if (extra.pipe_limit) ovkcppnet::ovkpipepool::instance().set_limit(*extra.pipe_limit);

    // Blocked before any thread exists, so every thread inherits the mask and only sigwait takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR1);
    if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        std::fprintf(stderr, "zandrel_proxy_driver: blocking SIGINT, SIGTERM and SIGUSR1 failed\n");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);

    if (ovkproduct::util_env::init("zandrel", ovkproduct::util_timer::m_timer) != 0) {
        std::fprintf(stderr,
                     "zandrel_proxy_driver: registering the network services failed (see the log in %s)\n",
                     ovkplatform::linux_process::state_dir().c_str());
        return finish(1);
    }
    if (extra.send_timeout) {
        ovkcppnet::ovknetsrv::set_send_timeout(ovkproduct::util_proxy::local_nsid, *extra.send_timeout);
        ovkcppnet::ovknetsrv::set_send_timeout(ovkproduct::util_proxy::remote_nsid, *extra.send_timeout);
    }
    if (ovkplatform::linux_process::raise_descriptor_limit() != 0) {
        std::fprintf(stderr, "zandrel_proxy_driver: raising the descriptor limit failed; going on\n");
    }
    if (ovkproduct::util_proxy::start(conf) != 0) {
        std::fprintf(
            stderr, "zandrel_proxy_driver: starting the proxy services on %s:%u failed (see the log in %s)\n",
            conf.local_ipaddr.c_str(), conf.local_port, ovkplatform::linux_process::state_dir().c_str());
        return finish(1);
    }
    const std::vector<std::uint16_t> ports =
        ovkcppnet::ovknetsrv::listen_ports(ovkproduct::util_proxy::local_nsid);
    if (ports.empty()) {
        std::fprintf(stderr, "zandrel_proxy_driver: the local proxy service does not listen\n");
        return finish(1);
    }
    const char* shown = conf.local_ipaddr == "0.0.0.0" ? "127.0.0.1" : conf.local_ipaddr.c_str();
    std::printf("listening %s:%u\n", shown, ports.front());
    std::fflush(stdout);

    for (;;) {
        int sig = 0;
        if (sigwait(&stop_signals, &sig) != 0) continue;
        if (sig != SIGUSR1) break;
        print_connections();
    }
    return finish(0);
}
