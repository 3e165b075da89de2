// The HTTP client service without the desktop program, for tests and benchmarks: starts "nsid.mng.http"
// the way the program does at start-up and runs one fetch or one download through it.
//
//   zandrel_http_driver fetch URL      the body of an http:// URL, byte for byte, on standard output
//   zandrel_http_driver download URL   an http:// or https:// URL into downloads/ under the current
//                                      directory (which must exist); prints "downloads/NAME"
//
// Exit code 0 when the session ended with errcode 0; else 1 and one line "errcode N: TEXT" on standard
// error. The debug log goes to $XDG_STATE_HOME/zandrel/, the TLS material to $XDG_CONFIG_HOME/zandrel/tls/.

#include <signal.h>

#include <cstdio>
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

const char k_usage[] = "usage: zandrel_http_driver fetch|download URL\n";

// What the session left for its caller when it closed.
struct outcome {
    int errcode = 0;
    std::string errstr;
    // fetch: the body; download: the file's path.
    std::string result;
};

// The program's start-up of its HTTP client service: environment, the service table, the service named
// by "nsid.mng.http", the module timer.
int start_like_the_program() {
    ovkcppbase::ovkenv::set_string("app.version.type", "general.version");
    if (ovkproduct::util_env::init("zandrel", ovkproduct::util_timer::m_timer) != 0) return -1;
    ovkcppbase::ovkenv::set_string("app.current.version", ovkplatform::linux_process::compiled_version());
    ovkcppbase::ovkenv::set_string("nsid.mng.http", "nsid.mng.http");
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
    if (argc != 3 || (std::strcmp(argv[1], "fetch") != 0 && std::strcmp(argv[1], "download") != 0)) {
        std::fputs(k_usage, stderr);
        return 1;
    }
    const bool fetch = std::strcmp(argv[1], "fetch") == 0;
    ovkproduct::http_url url;
    std::string error;
    if (url.parse(argv[2], error) != 0 || (fetch && url.tls())) {
        std::fprintf(stderr, "zandrel_http_driver: %s\n",
                     fetch && url.tls() ? "fetch takes http:// URLs" : error.c_str());
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (start_like_the_program() != 0) {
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
