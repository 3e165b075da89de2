// The HTTP client service without the desktop program, for tests and benchmarks: starts "nsid.mng.http"
// the way the program does at start-up and runs one fetch or one download through it.
//
//   zandrel_http_driver [--recv-timeout SECONDS] fetch URL
//       the body of an http:// URL, byte for byte, on standard output
//   zandrel_http_driver [--recv-timeout SECONDS] download URL
//       an http:// or https:// URL into downloads/ under the current directory (which must exist);
//       prints "downloads/NAME"
//
// --recv-timeout replaces the service's receive time-out (1 or more seconds), so that tests can see a
// silent server's end without waiting out the program's own.
// Exit code 0 when the session ended with errcode 0; else 1 and one line "errcode N: TEXT" on standard
// error. The debug log goes to $XDG_STATE_HOME/zandrel/, the TLS material to $XDG_CONFIG_HOME/zandrel/tls/.

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "common/util/http_url.h"
#include "common/util/util_env.h"
#include "common/util/util_netsrv.h"
#include "common/util/util_timer.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "ovknetsrv/ovknetsrv.h"
#include "ovksession/ovksession.h"
#include "platform/linux_process.h"

namespace {

const char k_usage[] = "usage: zandrel_http_driver [--recv-timeout SECONDS] fetch|download URL\n";

// What the session left for its caller when it closed.
struct outcome {
    int errcode = 0;
    std::string errstr;
    // fetch: the body; download: the file's path.
    std::string result;
};

// The command line: an optional receive time-out, then the command and the URL.
struct arguments {
    std::uint32_t recv_timeout = 0;  // 0: the service's own
    bool fetch = false;
    const char* url = nullptr;
};

bool parse_arguments(int argc, char** argv, arguments& args) {
    int next = 1;
    if (argc == 5 && std::strcmp(argv[1], "--recv-timeout") == 0) {
        const std::string digits(argv[2]);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        args.recv_timeout = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 10));
        if (args.recv_timeout == 0) return false;
        next = 3;
    }
    if (argc != next + 2) return false;
    args.fetch = std::strcmp(argv[next], "fetch") == 0;
    args.url = argv[next + 1];
    return args.fetch || std::strcmp(argv[next], "download") == 0;
}

// The program's start-up of its HTTP client service: environment, the service table, the service named
// by "nsid.mng.http" (with the given receive time-out, when not 0), the module timer.
int start_like_the_program(std::uint32_t recv_timeout) {
    ovkcppbase::ovkenv::set_string("app.version.type", "general.version");
    if (ovkproduct::util_env::init("zandrel", ovkproduct::util_timer::m_timer) != 0) return -1;
    ovkcppbase::ovkenv::set_string("app.current.version", ovkplatform::linux_process::compiled_version());
    ovkcppbase::ovkenv::set_string("nsid.mng.http", "nsid.mng.http");
    if (recv_timeout != 0) ovkcppnet::ovknetsrv::set_recv_timeout("nsid.mng.http", recv_timeout);
    if (ovkproduct::util_netsrv::service_start(ovkcppbase::ovkenv::get_string("nsid.mng.http"), {}) != 0)
        return -1;
    return ovkproduct::util_timer::service_start();
}

// One request through the fetch ("0x01-0x01-c") or download ("0x01-0x02-c") module; waits for its close.
outcome run(bool fetch, const ovkproduct::http_url& url) {
    std::promise<outcome> done;
    auto closed = [&done, fetch](ovkcppnet::ovksession*, ovkcppnet::ovksession* session) {
        outcome o;
        o.errcode = session->errcode.load();
        o.errstr = session->errstr();
        if (o.errcode == 0 && fetch) {
            o.result.assign(reinterpret_cast<const char*>(session->recv_buf()) + session->recv_headlen,
                            session->recv_bodylen);
        } else if (o.errcode == 0) {
            o.result = session->request_target;
        }
        done.set_value(std::move(o));
    };
    ovkcppnet::ovksession* session = ovkcppnet::ovknetsrv::create_async_request(
        url.host(), url.port(), ovkcppbase::ovkenv::get_string("nsid.mng.http"),
        fetch ? "0x01-0x01-c" : "0x01-0x02-c", url.tls() ? 1 : 0, fetch ? url.target() : url.text(), nullptr,
        false, false, {}, closed);
    if (session == nullptr) return {-1, "ovknetsrv::create_async_request failed", {}};
    return done.get_future().get();
}

int finish(int code) {
    ovkcppnet::ovknetsrv::destroy_all();
    ovkcppbase::ovkdbglog::current()->save();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    arguments args;
    if (!parse_arguments(argc, argv, args)) {
        std::fputs(k_usage, stderr);
        return 1;
    }
    const bool fetch = args.fetch;
    ovkproduct::http_url url;
    std::string error;
    if (url.parse(args.url, error) != 0 || (fetch && url.tls())) {
        std::fprintf(stderr, "zandrel_http_driver: %s\n",
                     fetch && url.tls() ? "fetch takes http:// URLs" : error.c_str());
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (start_like_the_program(args.recv_timeout) != 0) {
        std::fprintf(stderr, "zandrel_http_driver: starting nsid.mng.http failed (see the log in %s)\n",
                     ovkplatform::linux_process::state_dir().c_str());
        return finish(1);
    }
    const outcome o = run(fetch, url);
    if (o.errcode != 0) {
        std::fprintf(stderr, "errcode %d: %s\n", o.errcode, o.errstr.c_str());
        return finish(1);
    }
    if (fetch) {
        std::fwrite(o.result.data(), 1, o.result.size(), stdout);
    } else {
        std::printf("%s\n", o.result.c_str());
    }
    std::fflush(stdout);
    return finish(0);
}
