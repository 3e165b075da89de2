// The client side of the HTTP transport against real servers on loopback: nginx (plain and TLS with a
// CA made at test time, trusted through SSL_CERT_FILE), a Python origin for chunked, empty and silent
// answers, and openssl s_server for certificates that must be refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "http_test_modules.h"
#include "net_test_support.h"
#include "ovkntp/ovktlsmaterial.h"
#include "support/http_origin.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"
#include "support/test_certificate_chain.h"
#include "support/test_file.h"
#include "support/tls_server.h"

namespace {

using namespace nettest;
using zandrel_test::http_origin;
using zandrel_test::tls_server;

// openssl s_server offering version only, with cert and key.
tls_server::options server_with(const zandrel_test::test_certificate& cert,
                                const std::string& version = "-tls1_2") {
    tls_server::options o;
    o.cert = cert.cert_file();
    o.key = cert.key_file();
    o.version = version;
    return o;
}

// The trust store for the next service made: SSL_CERT_FILE as every OpenSSL program reads it. Put back
// when the test ends.
class cert_file_env {
  public:
    explicit cert_file_env(const std::string& file) {
        if (const char* old = std::getenv("SSL_CERT_FILE")) m_old = old;
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    ~cert_file_env() {
        if (m_old.empty()) {
            ::unsetenv("SSL_CERT_FILE");
        } else {
            ::setenv("SSL_CERT_FILE", m_old.c_str(), 1);
        }
    }

  private:
    std::string m_old;
};

service_options client_options(const std::string& stem, std::uint32_t recv_timeout = 30) {
    service_options o;
    o.nsid = unique_nsid(stem);
    o.http = true;
    o.listen = false;
    o.modules = {{route_fetch, &http_client_module::create},
                 {route_fetch_head_send, &http_client_module::create},
                 {route_handshake_only, &http_client_module::create},
                 {route_download, &http_client_module::create}};
    // A small receive buffer: bodies arrive in many parts.
    o.recv_bufsize = 4096;
    o.recv_timeout = recv_timeout;
    return o;
}

TEST(OvkNtpHttpClient, FetchesBodiesByteExactInPartsWhateverTheirFraming) {
    zandrel_test::nginx_server nginx;
    ASSERT_TRUE(nginx.start());
    std::string big;
    for (int i = 0; big.size() < 300000; ++i) big += "nginx body line " + std::to_string(i) + "\n";
    ASSERT_FALSE(nginx.write_file("big.txt", big).empty());
    ASSERT_FALSE(nginx.write_file("short.txt", "1.0.0.2\n").empty());
    http_origin origin;
    ASSERT_TRUE(origin.start());
    service client(client_options("http.fetch"));
    ASSERT_TRUE(client.started());

    struct row {
        const char* what;
        std::uint16_t port;
        std::string target;
        const char* route;
        int status;
        std::string body;
    };
    const row rows[] = {
        {"content-length body", nginx.port(), "/big.txt", route_fetch, 200, big},
        {"short body, request sent as a head", nginx.port(), "/short.txt", route_fetch_head_send, 200,
         "1.0.0.2\n"},
        // Chunk-size lines and extensions must never show up as body bytes.
        {"chunked body", origin.port(), "/lines/20000/a", route_fetch, 200, http_origin::lines(20000)},
        {"no body", origin.port(), "/nocontent/a", route_fetch, 204, ""},
        {"error page", nginx.port(), "/missing.txt", route_fetch, 404, "<html>"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const fetch_result got = fetch(client.nsid(), "127.0.0.1", r.port, r.target, 0, r.route);
        ASSERT_TRUE(got.closed);
        EXPECT_EQ(got.errcode, 0) << got.errstr;
        EXPECT_EQ(got.status, r.status);
        EXPECT_GT(got.head_size, 0u);
        if (r.status == 404) {
            EXPECT_EQ(got.body.rfind(r.body, 0), 0u) << got.body;
        } else {
            EXPECT_TRUE(got.body == r.body) << "got " << got.body.size() << " bytes, want " << r.body.size();
        }
        if (r.body.size() > 4096) {
            EXPECT_GT(got.body_reads, 1);
        }
        if (r.status == 204) {
            EXPECT_EQ(got.body_reads, 0);
        }
    }
}

TEST(OvkNtpHttpClient, ReadsAnswersIntoAFileAndChecksTheirStatus) {
    zandrel_test::nginx_server::options opts;
    opts.tls = true;
    zandrel_test::nginx_server nginx(opts);
    ASSERT_TRUE(nginx.start());
    constexpr std::uint64_t big_size = 12u << 20;
    const std::string big_sha = nginx.write_pattern_file("big.bin", big_size);
    ASSERT_FALSE(big_sha.empty());
    http_origin origin;
    ASSERT_TRUE(origin.start());
    cert_file_env trust(nginx.ca_file());
    service client(client_options("http.download"));
    ASSERT_TRUE(client.started());
    zandrel_test::temp_dir dir("zandrel-download");
    const std::string chunked = http_origin::lines(20000);

    struct row {
        const char* what;
        std::uint16_t port;
        int kind;
        std::string target;
        int errcode;
        int status;
        std::string sha;
        std::uint64_t size;
    };
    const row rows[] = {
        // Past the parser's default limit of 8 MiB, in many reads, with one event at the end.
        {"large body", nginx.port(), 0, "/big.bin", 0, 200, big_sha, big_size},
        {"large body over TLS", nginx.tls_port(), 1, "/big.bin", 0, 200, big_sha, big_size},
        {"chunked body", origin.port(), 0, "/lines/20000/a", 0, 200, zandrel_test::test_file::sha256(chunked),
         chunked.size()},
        // A redirection is reported at once, without error, for the caller to follow.
        {"redirection", origin.port(), 0, "/goto?http://127.0.0.1/elsewhere", 0, 302, "", 0},
        {"missing file", nginx.port(), 0, "/missing.bin", -1, 0, "", 0},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string file = dir.file("file" + std::to_string(++n));
        const fetch_result got =
            fetch(client.nsid(), "127.0.0.1", r.port, r.target, r.kind, route_download, file);
        ASSERT_TRUE(got.closed);
        EXPECT_EQ(got.errcode, r.errcode) << got.errstr;
        if (r.errcode != 0) {
            EXPECT_EQ(got.errstr, "http response failed with return code '404'");
            EXPECT_EQ(got.receive_events, 0);
            continue;
        }
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.receive_events, 1);
        if (r.status == 200) {
            EXPECT_EQ(got.file_bytes, r.size);
            EXPECT_EQ(zandrel_test::test_file::sha256_file(file), r.sha);
        }
    }
}

// A trailer's fields, and the bytes of a chunk-size line or a trailer that has not ended, are held to the
// head's limit (8192 bytes) whether the body is read into the caller's buffer or into a file, and however
// the server goes on: the session ends at once with the reason. A trailer within the limit is read as any
// other.
TEST(OvkNtpHttpClient, HoldsTrailersAndChunkLinesToTheHeadsLimit) {
    http_origin origin;
    ASSERT_TRUE(origin.start());
    service client(client_options("http.trailer"));
    ASSERT_TRUE(client.started());
    zandrel_test::temp_dir dir("zandrel-trailer");
    const struct {
        const char* target;
        const char* route;
        // Empty: the answer is read whole.
        const char* reason;
    } rows[] = {
        // "X-Trail: " and the line end with the value: 8192 bytes, then one more.
        {"/trailer/value-8181/close/a", route_fetch, ""},
        {"/trailer/value-8182/close/a", route_fetch, "trailer too large"},
        {"/trailer/many-8000/stay/a", route_download, ""},
        {"/trailer/many-9000/stay/a", route_download, "trailer too large"},
        // A field Beast's fields container cannot hold, by its value and by its name.
        {"/trailer/value-65534/stay/a", route_fetch, "trailer too large"},
        {"/trailer/name-65534/close/a", route_download, "trailer too large"},
        // Small fields, many, and without end: cut at the limit, not by the receive time-out.
        {"/trailer/many-4000000/stay/a", route_fetch, "trailer too large"},
        {"/trailer/open-4000000/stay/a", route_download, "trailer too large"},
        {"/trailer/extension-70000/stay/a", route_fetch, "chunk-size line too large"},
        {"/trailer/extension-70000/close/a", route_download, "chunk-size line too large"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.target) + " " + r.route);
        const std::string file = dir.file("trailer.txt");
        const fetch_result got = fetch(client.nsid(), "127.0.0.1", origin.port(), r.target, 0, r.route, file);
        ASSERT_TRUE(got.closed);
        if (*r.reason != 0) {
            EXPECT_EQ(got.errcode, -1);
            EXPECT_EQ(got.errstr, r.reason);
            continue;
        }
        EXPECT_EQ(got.errcode, 0) << got.errstr;
        EXPECT_EQ(got.status, 200);
        const std::string body = r.route == route_download ? zandrel_test::test_file::read(file) : got.body;
        EXPECT_EQ(body, "hello, zandrel\n");
    }
}

TEST(OvkNtpHttpClient, ReceiveTimeOutEndsTheSessionWith10060) {
    http_origin origin;
    ASSERT_TRUE(origin.start());
    service client(client_options("http.timeout", 1));
    ASSERT_TRUE(client.started());
    const fetch_result got = fetch(client.nsid(), "127.0.0.1", origin.port(), "/silent/a");
    ASSERT_TRUE(got.closed);
    EXPECT_EQ(got.errcode, 10060);
    EXPECT_NE(got.errstr.find("timeout"), std::string::npos) << got.errstr;
    EXPECT_EQ(got.status, 0);
}

TEST(OvkNtpHttpClient, FetchesOverVerifiedTlsByAddressAndByName) {
    zandrel_test::nginx_server::options opts;
    opts.tls = true;
    zandrel_test::nginx_server nginx(opts);
    ASSERT_TRUE(nginx.start());
    std::string big;
    for (int i = 0; big.size() < 200000; ++i) big += "tls body line " + std::to_string(i) + "\n";
    ASSERT_FALSE(nginx.write_file("big.txt", big).empty());
    cert_file_env trust(nginx.ca_file());
    service client(client_options("https.fetch"));
    ASSERT_TRUE(client.started());
    // "localhost" is resolved asynchronously and checked as a DNS name; 127.0.0.1 against the IP entry.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const fetch_result got = fetch(client.nsid(), host, nginx.tls_port(), "/big.txt", 1);
        ASSERT_TRUE(handshaked_without_error(got));
        EXPECT_EQ(got.status, 200);
        EXPECT_TRUE(got.body == big) << "got " << got.body.size() << " bytes";
    }
}

TEST(OvkNtpHttpClient, RefusesUntrustedAndMismatchedCertificatesSayingWhy) {
    zandrel_test::temp_dir dir("zandrel-certs");
    zandrel_test::test_certificate other;
    ASSERT_TRUE(other.generate(dir.path(), "other.test", "DNS:other.test,IP:127.0.0.9"));
    tls_server other_server(server_with(other));
    ASSERT_TRUE(other_server.start());
    zandrel_test::temp_dir untrusted_dir("zandrel-certs");
    zandrel_test::test_certificate untrusted;
    ASSERT_TRUE(untrusted.generate(untrusted_dir.path()));
    tls_server untrusted_server(server_with(untrusted));
    ASSERT_TRUE(untrusted_server.start());
    // Only the "other.test" certificate is trusted.
    cert_file_env trust(other.cert_file());
    service client(client_options("https.refuse"));
    ASSERT_TRUE(client.started());

    struct row {
        const char* host;
        std::uint16_t port;
        const char* reason;
    };
    const row rows[] = {
        {"127.0.0.1", untrusted_server.port(), "certificate verify failed: self-signed certificate"},
        {"127.0.0.1", other_server.port(), "certificate verify failed: IP address mismatch"},
        {"localhost", other_server.port(), "certificate verify failed: hostname mismatch"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.reason);
        const fetch_result got = fetch(client.nsid(), r.host, r.port, "/", 1, route_handshake_only);
        ASSERT_TRUE(got.closed);
        EXPECT_EQ(got.errcode, -1);
        EXPECT_EQ(got.errstr, r.reason);
        EXPECT_FALSE(got.handshaked);
    }
}

// Only the root is trusted: the server sends its chain, as public sites do, and any number of
// intermediates below the root is accepted.
TEST(OvkNtpHttpClient, VerifiesChainsThroughIntermediateCas) {
    for (const int intermediates : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(intermediates) + " intermediates");
        zandrel_test::temp_dir dir("zandrel-chain");
        zandrel_test::test_certificate_chain chain;
        ASSERT_TRUE(chain.generate(dir.path(), intermediates));
        tls_server::options o;
        o.cert = chain.leaf_file();
        o.key = chain.key_file();
        o.chain = chain.intermediates_file();
        tls_server server(o);
        ASSERT_TRUE(server.start());
        cert_file_env trust(chain.root_file());
        service client(client_options("https.chain"));
        ASSERT_TRUE(client.started());
        const fetch_result got =
            fetch(client.nsid(), "127.0.0.1", server.port(), "/", 1, route_handshake_only);
        ASSERT_TRUE(handshaked_without_error(got));
    }
}

// Servers that speak only TLS 1.3 or only TLS 1.2 are both reached.
TEST(OvkNtpHttpClient, ReachesServersOfEitherTlsVersion) {
    zandrel_test::temp_dir dir("zandrel-certs");
    zandrel_test::test_certificate cert;
    ASSERT_TRUE(cert.generate(dir.path()));
    cert_file_env trust(cert.cert_file());
    service client(client_options("https.versions"));
    ASSERT_TRUE(client.started());
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
        SCOPED_TRACE(version);
        tls_server server(server_with(cert, version));
        ASSERT_TRUE(server.start());
        const fetch_result got = fetch(client.nsid(), "127.0.0.1", server.port(), "/", 1);
        ASSERT_TRUE(handshaked_without_error(got));
        // s_server's status page names the protocol it negotiated.
        EXPECT_NE(got.body.find(std::string("Protocol  : TLSv1.") + version[6]), std::string::npos)
            << got.body;
    }
}

TEST(OvkNtpHttpClient, SendsServerNameIndicationForDnsNamesOnlyAndOffersExtendedMasterSecret) {
    zandrel_test::temp_dir dir("zandrel-certs");
    zandrel_test::test_certificate cert;
    ASSERT_TRUE(cert.generate(dir.path()));
    cert_file_env trust(cert.cert_file());
    service client(client_options("https.sni"));
    ASSERT_TRUE(client.started());
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        tls_server::options o = server_with(cert);
        o.extension_debug = true;
        tls_server server(o);
        ASSERT_TRUE(server.start());
        const fetch_result got = fetch(client.nsid(), host, server.port(), "/", 1, route_handshake_only);
        ASSERT_TRUE(handshaked_without_error(got));
        server.stop();
        const std::string seen = server.output();
        EXPECT_EQ(seen.find("TLS client extension \"server name\"") != std::string::npos,
                  std::string(host) == "localhost")
            << seen;
        EXPECT_NE(seen.find("TLS client extension \"extended master secret\""), std::string::npos) << seen;
    }
}

}  // namespace

namespace {

TEST(OvkNtpHttpClient, PresentsItsCertificateWithOurCaAsTheChainWhenAsked) {
    init_process();
    ovkcppnet::ovktlsmaterial material;
    ASSERT_EQ(material.load_or_create(ovkcppnet::ovktlsmaterial::default_dir()), 0);
    zandrel_test::temp_dir dir("zandrel-certs");
    ASSERT_TRUE(zandrel_test::test_file::write(dir.file("ours.crt"), material.ca_cert));
    zandrel_test::test_certificate cert;
    ASSERT_TRUE(cert.generate(dir.path()));
    tls_server::options o = server_with(cert);
    o.client_ca = dir.file("ours.crt");
    tls_server server(o);
    ASSERT_TRUE(server.start());
    cert_file_env trust(cert.cert_file());
    service client(client_options("https.client-cert"));
    ASSERT_TRUE(client.started());
    const fetch_result got = fetch(client.nsid(), "127.0.0.1", server.port(), "/", 1, route_handshake_only);
    ASSERT_TRUE(handshaked_without_error(got));
    server.stop();
    const std::string seen = server.output();
    EXPECT_NE(seen.find("depth=0 ST = Local, L = Local, O = zandrel local TLS, CN = client"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("depth=1 ST = Local, L = Local, O = zandrel local TLS, CN = ca"), std::string::npos)
        << seen;
    // The chain is our CA alone: two certificates, a few kilobytes, not the whole trust store.
    const std::string marker = "<<< TLS 1.2, Handshake [length ";
    std::size_t certificate_message = 0;
    for (std::size_t p = seen.find(marker); p != std::string::npos; p = seen.find(marker, p + 1)) {
        const std::string line = seen.substr(p, seen.find('\n', p) - p);
        if (line.ends_with("], Certificate"))
            certificate_message = std::stoul(line.substr(marker.size(), 4), nullptr, 16);
    }
    EXPECT_GT(certificate_message, 1500u) << seen;
    EXPECT_LT(certificate_message, 4096u) << seen;
}

}  // namespace
