// Modules that drive the HTTP transport in the framework tests: a client that fetches one resource (over
// TLS after a verified handshake when the session's kind is 1) and collects the body part by part, and a
// server that answers what it saw of each connection.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ovkbtpnone/ovkbtp.h"
#include "ovkmd/ovkmodule.h"
#include "ovksession/ovksession.h"

namespace nettest {

// Route ids of the client module: the request as a body send, as a head send composed in the socket's
// request buffer, or only the TLS handshake.
inline const char* const route_fetch = "0x7f-0x01-c";
inline const char* const route_fetch_head_send = "0x7f-0x02-c";
inline const char* const route_handshake_only = "0x7f-0x03-c";
// Reads the answer straight into the file named by fetch's file argument (the socket's file body).
inline const char* const route_download = "0x7f-0x04-c";

// What one fetch saw, filled by the module and the close callback.
struct fetch_result {
    bool closed = false;
    int errcode = 0;
    std::string errstr;
    bool handshaked = false;
    int status = 0;
    std::string body;
    // Body reads, and how many of them ended with the receive window full.
    int body_reads = 0;
    // recv_bodylen after the head read; after a download, the body bytes in the file.
    std::uint32_t head_size = 0;
    std::uint32_t file_bytes = 0;
    // Receive events that reached the module.
    int receive_events = 0;
    // The download's file (route_download).
    std::string file;
};

// Fetches target from host:port through the running HTTP service nsid with the given route; waits for
// the session to close. kind 1 speaks TLS; file names the download's file (route_download).
fetch_result fetch(const std::string& nsid, const std::string& host, std::uint16_t port,
                   const std::string& target, int kind = 0, const char* route = route_fetch,
                   const std::string& file = {}, std::chrono::seconds limit = std::chrono::seconds(60));

// Whether the fetch ended without an error after a completed TLS handshake.
::testing::AssertionResult handshaked_without_error(const fetch_result& got);

class http_client_module : public ovkcppnet::ovkmodule {
  public:
    using ovkcppnet::ovkmodule::ovkmodule;
    int process(ovkcppnet::ovksession* session) override;
    void release(ovkcppnet::ovksession*) override {}
    static ovkcppnet::ovkmodule* create(ovkcppnet::ovkbtp* btp, const std::string& bsid,
                                        const std::string& t2, const std::string& note,
                                        const std::string& t4);

  private:
    int _send_request(ovkcppnet::ovksession* session);
    int _received(ovkcppnet::ovksession* session);
    int _download(ovkcppnet::ovksession* session);
    int _downloaded(ovkcppnet::ovksession* session);

    std::shared_ptr<fetch_result> m_result;
};

// Server side: on accept detects TLS (unless the service shakes hands on accept), shakes hands when the
// client speaks TLS, reads the request head and then its body in parts with async_recv_some into
// consecutive windows, and answers "<tls|plain> <method> <target> <body bytes>\n" followed by the body.
// Also announces itself with a buffer send (`sending_data_mark` 4) whose completion must not come back to it.
class http_server_module : public ovkcppnet::ovkmodule {
  public:
    using ovkcppnet::ovkmodule::ovkmodule;
    int process(ovkcppnet::ovksession* session) override;
    void release(ovkcppnet::ovksession*) override {}
    static ovkcppnet::ovkmodule* create(ovkcppnet::ovkbtp* btp, const std::string& bsid,
                                        const std::string& t2, const std::string& note,
                                        const std::string& t4);
    // Send events with a mark other than 2 that reached a module: must stay 0.
    static std::atomic<int> stray_send_events;

  private:
    int _head_received(ovkcppnet::ovksession* session);
    int _body_received(ovkcppnet::ovksession* session);
    int _answer(ovkcppnet::ovksession* session);

    bool m_tls = false;
};

}  // namespace nettest
