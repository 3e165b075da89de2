// The server side of the HTTP transport through a small test module: TLS detection of plain and TLS
// clients on one port, the server handshake with the program's own certificate, request bodies read in
// parts into consecutive windows, buffer sends that stay with the framework, the handshake on accept,
// and the connection limit. Clients: curl, openssl s_client, raw sockets and the transport's own client.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "http_test_modules.h"
#include "net_test_support.h"
#include "ovkntp/ovktlsmaterial.h"
#include "support/curl_run.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/test_file.h"

namespace {

using namespace nettest;
using namespace std::chrono_literals;

const char* const route_server = "0x7f-0x01-s";

service_options server_options(const std::string& stem) {
    service_options o;
    o.nsid = unique_nsid(stem);
    o.http = true;
    o.modules = {{route_server, &http_server_module::create}, {route_fetch, &http_client_module::create}};
    return o;
}

// The program's own CA as a file, for clients that verify our server.
class our_ca {
  public:
    our_ca() {
        init_process();
        ovkcppnet::ovktlsmaterial material;
        if (material.load_or_create(ovkcppnet::ovktlsmaterial::default_dir()) == 0) {
            m_ok = zandrel_test::test_file::write(m_dir.file("ca.crt"), material.ca_cert);
        }
    }
    bool ok() const { return m_ok; }
    std::string file() const { return m_dir.file("ca.crt"); }

  private:
    zandrel_test::temp_dir m_dir{"zandrel-ca"};
    bool m_ok = false;
};

std::string pattern_body(std::size_t size) {
    std::string body;
    for (int i = 0; body.size() < size; ++i) body += "request body line " + std::to_string(i) + "\n";
    body.resize(size);
    return body;
}

TEST(OvkNtpHttpServer, DetectsPlainAndTlsClientsOnOnePortAndReadsTheirBodiesInParts) {
    our_ca ca;
    ASSERT_TRUE(ca.ok());
    service server(server_options("http.server"));
    ASSERT_TRUE(server.started());
    http_server_module::stray_send_events.store(0);
    zandrel_test::temp_dir dir("zandrel-body");
    const std::string body = pattern_body(30000);
    ASSERT_TRUE(zandrel_test::test_file::write(dir.file("body"), body));
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string tls = "https://127.0.0.1:" + std::to_string(server.port());

    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string answer;
    };
    const row rows[] = {
        {"plain GET", {plain + "/a?b=c"}, "plain GET /a?b=c 0\n"},
        {"TLS GET, verified against our CA", {"--cacert", ca.file(), tls + "/t"}, "tls GET /t 0\n"},
        {"plain POST with a length",
         {"--data-binary", "@" + dir.file("body"), plain + "/p"},
         "plain POST /p 30000\n" + body},
        // The chunk framing is not body: the module sees exactly the bytes sent.
        {"TLS chunked POST",
         {"--cacert", ca.file(), "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + dir.file("body"),
          tls + "/c"},
         "tls POST /c 30000\n" + body},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> args = {"-sS"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        zandrel_test::curl_run curl(args, 30s);
        ASSERT_TRUE(curl.run());
        EXPECT_TRUE(curl.out() == r.answer) << curl.out().substr(0, 200);
    }
    // Every answer went out as a buffer send, whose completion never reaches the module.
    EXPECT_EQ(http_server_module::stray_send_events.load(), 0);
}

TEST(OvkNtpHttpServer, ReadsABodySentInPiecesIntoConsecutiveWindowsAndClosesGracefully) {
    service server(server_options("http.server.pieces"));
    ASSERT_TRUE(server.started());
    tcp_client client(server.port());
    ASSERT_TRUE(client.connected());
    const std::string pieces[] = {"first piece;", "second piece;", "third piece."};
    ASSERT_TRUE(client.send_all("PUT /pieces HTTP/1.1\r\nHost: a\r\nContent-Length: 37\r\n\r\n"));
    for (const std::string& piece : pieces) {
        // Each piece arrives on its own: the module reads it into the window after the previous ones.
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(client.send_all(piece));
    }
    const std::string answer = client.recv_exact(200, 10s);
    EXPECT_NE(answer.find("\r\n\r\nplain PUT /pieces 37\nfirst piece;second piece;third piece."),
              std::string::npos)
        << answer;
    // The session closes after its answer gracefully: FIN, not a reset.
    EXPECT_EQ(wait_end(client.fd()), end_kind::fin);
}

TEST(OvkNtpHttpServer, OurClientTrustsOurServerThroughTheProgramsOwnCa) {
    service server(server_options("http.server.self"));
    ASSERT_TRUE(server.started());
    // No SSL_CERT_FILE: the program's CA is trusted besides the system store.
    const fetch_result got = fetch(server.nsid(), "127.0.0.1", server.port(), "/self", 1);
    ASSERT_TRUE(handshaked_without_error(got));
    EXPECT_EQ(got.body, "tls GET /self 0\n");
}

// TLS 1.3 when the client offers it; a TLS 1.2 client gets the extended master secret.
TEST(OvkNtpHttpServer, PresentsTheDefaultCertificateOverTls13AndTls12) {
    our_ca ca;
    ASSERT_TRUE(ca.ok());
    service server(server_options("http.server.s_client"));
    ASSERT_TRUE(server.started());
    const struct {
        const char* version_option;
        const char* protocol;
        // TLS 1.3 always derives its keys from the whole handshake; 1.2 needs the extension.
        bool shows_extended_master_secret;
    } cases[] = {{"-tls1_3", "New, TLSv1.3, Cipher is ", false},
                 {"-tls1_2", "New, TLSv1.2, Cipher is ", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version_option);
        zandrel_test::temp_dir dir("zandrel-s_client");
        zandrel_test::process_runner::options o;
        o.argv = {"/usr/bin/openssl",
                  "s_client",
                  "-connect",
                  "127.0.0.1:" + std::to_string(server.port()),
                  "-CAfile",
                  ca.file(),
                  "-verify_return_error",
                  c.version_option};
        o.stdout_path = dir.file("out");
        o.stderr_path = dir.file("err");
        zandrel_test::process_runner s_client(o);
        ASSERT_TRUE(s_client.start());
        ASSERT_TRUE(s_client.wait_for(30s));
        const std::string out = s_client.read_stdout();
        EXPECT_NE(out.find("subject=ST = Local, L = Local, O = zandrel local TLS, CN = server"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(c.protocol), std::string::npos) << out;
        if (c.shows_extended_master_secret) {
            EXPECT_NE(out.find("Extended master secret: yes"), std::string::npos) << out;
        }
        EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    }
}

TEST(OvkNtpHttpServer, HandshakesOnAcceptWhenTheServiceSaysSo) {
    our_ca ca;
    ASSERT_TRUE(ca.ok());
    service_options o = server_options("http.server.ssl-on-accept");
    o.ssl_on_accept = true;
    service server(o);
    ASSERT_TRUE(server.started());
    const std::string port = std::to_string(server.port());
    zandrel_test::curl_run tls({"-sS", "--cacert", ca.file(), "https://127.0.0.1:" + port + "/x"}, 30s);
    ASSERT_TRUE(tls.run());
    EXPECT_EQ(tls.out(), "tls GET /x 0\n");
    // A plain client fails the handshake and is closed without an answer.
    tcp_client plain(server.port());
    ASSERT_TRUE(plain.connected());
    ASSERT_TRUE(plain.send_all("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(plain.wait_closed());
}

TEST(OvkNtpHttpServer, ConnectionLimitHoldsFurtherClientsUntilOneCloses) {
    service_options o = server_options("http.server.limit");
    o.max_connections = 1;
    service server(o);
    ASSERT_TRUE(server.started());
    // With a limit of 1 the listener holds two connections: the first and the one of the pending accept.
    tcp_client first(server.port());
    tcp_client second(server.port());
    ASSERT_TRUE(first.connected() && second.connected());
    ASSERT_TRUE(wait_until([&] { return ovkcppnet::ovknetsrv::connections(server.nsid(), 1) == 2; }));
    tcp_client third(server.port());
    ASSERT_TRUE(third.connected());
    const std::string request = "GET /third HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_TRUE(third.send_all(request));
    EXPECT_FALSE(third.readable_within(1500ms));
    first.close();
    const std::string answer = third.recv_exact(200, 15s);
    EXPECT_NE(answer.find("plain GET /third 0\n"), std::string::npos) << answer;
}

}  // namespace
