// The SMTP client against the scripted server: replies split over reads and spread over lines, every
// failure a user can meet in the session opening and login with its code and what went on the wire
// (QUIT or not, credentials or not), DIGEST-MD5 with and without realm, replies that never end, the
// refusals made before anything is connected, each way the connection can fail with its layer's reason (a
// port held closed, a full listener, a server that never speaks, closes or resets at once, a name that does
// not resolve), a closed TLS session that leaves its descriptor alone, and a send cancelled from another
// thread while it waits on a silent server or on a name server that never answers, and a server reached at
// whichever of its addresses serves (the first refusing or dropping every SYN, IPv6 alone).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ovksmtp/CSmtp.h"
#include "product/smtp_peer.h"
#include "support/descriptor_count.h"
#include "support/loopback.h"
#include "support/name_server_namespace.h"
#include "support/port_holder.h"
#include "support/silent_name_server.h"
#include "support/temp_dir.h"

namespace {

using ovkproduct::CSmtp;
using ovkproduct::ECSmtp;
using product_test::smtp_peer;
using zandrel_test::name_server_namespace;
using zandrel_test::port_holder;

constexpr const char* k_client_password = "pass^word";

// A client for one mail to host:port, the way the feedback mailer fills it.
std::unique_ptr<CSmtp> make_client(const std::string& host, std::uint16_t port, int security) {
    auto smtp = std::make_unique<CSmtp>();
    smtp->m_accepted_hosts = {{host, 3072}};
    smtp->m_server = host;
    smtp->m_port = port;
    smtp->m_security = security;
    smtp->m_login = "report";
    smtp->m_password = k_client_password;
    smtp->m_mail_from = "report@zandrel.test";
    smtp->m_subject = "subject";
    smtp->m_charset = "UTF-8";
    smtp->m_wait_limit = 2;
    smtp->AddRecipient("report@zandrel.test");
    smtp->AddMessageLine("hello");
    return smtp;
}

// How a send failed: its code and what the user is told.
struct failure {
    int code = 0;
    std::string reason;
};
failure failure_of(CSmtp& smtp) {
    try {
        smtp.SendMail();
    } catch (const ECSmtp& e) {
        return {e.GetErrorNum(), e.Reason()};
    }
    return {};
}

int code_of(CSmtp& smtp) {
    return failure_of(smtp).code;
}

// A send the user gives up 300 ms after it began, with no wait limit of the client's own: only the cancel
// can end its wait. The send's code and how long it took; smtp keeps the cancel for as long as it lives.
struct cancelled_send {
    int code;
    std::chrono::steady_clock::duration took;
};
cancelled_send send_cancelled_after_300ms(CSmtp& smtp) {
    smtp.m_wait_limit = 0;
    auto cancel = std::make_shared<ovkproduct::smtp_cancel>();
    smtp.m_cancel = cancel;
    std::thread user([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const int code = code_of(smtp);
    const auto took = std::chrono::steady_clock::now() - start;
    user.join();
    return {code, took};
}

// Trusts the peer's certificate for as long as it lives; later tests and their children see the
// variable as it was.
class trusted_certificate {
  public:
    explicit trusted_certificate(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
    trusted_certificate(const trusted_certificate&) = delete;
    trusted_certificate& operator=(const trusted_certificate&) = delete;
    ~trusted_certificate() { ::unsetenv("SSL_CERT_FILE"); }
};

// Starts the scripted server for scenario, under TLS from the first byte when tls: its certificate is then
// trusted while trust lives.
::testing::AssertionResult start_peer(smtp_peer& peer, const char* scenario, bool tls,
                                      std::unique_ptr<trusted_certificate>& trust,
                                      std::vector<std::string> args = {}) {
    if (tls) {
        if (!peer.make_certificate()) return ::testing::AssertionFailure() << "no certificate";
        trust = std::make_unique<trusted_certificate>(peer.cert_file());
    }
    return peer.start_scripted(scenario, std::move(args));
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + " | ";
    return text;
}

TEST(smtp_client, a_reply_split_over_reads_and_lines_is_taken_whole) {
    smtp_peer peer;
    ASSERT_TRUE(peer.start_scripted("split"));
    auto smtp = make_client("127.0.0.1", peer.port(), 0);
    ASSERT_TRUE(smtp->ConnectServer("127.0.0.1", peer.port(), 3, true));
    EXPECT_EQ(smtp->last_reply(), "250-scripted\r\n250-SIZE 10240000\r\n250 8BITMIME\r\n");
    // The open session carries the mail, and the destructor says QUIT.
    EXPECT_EQ(code_of(*smtp), 0);
    smtp.reset();
    const auto session = peer.last_session();
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(session.front().rfind("EHLO ", 0), 0u) << joined(session);
    EXPECT_TRUE(has_line_starting(session, "MAIL FROM:<report@zandrel.test>")) << joined(session);
    EXPECT_EQ(session.back(), "QUIT") << joined(session);
    // No AUTH was offered, so none was tried.
    EXPECT_FALSE(has_line_starting(session, "AUTH")) << joined(session);
}

TEST(smtp_client, every_opening_failure_has_its_code_and_the_wire_shows_what_it_must) {
    struct failure_case {
        const char* scenario;
        bool tls;
        int security;
        int code;
        bool quit_sent;
        const char* also_sent;  // a line that must have gone out, or ""
    };
    const failure_case cases[] = {
        {"greeting554", false, 0, 402, false, ""},
        {"close_mid_reply", false, 0, 400, false, ""},
        {"silent", false, 0, 402, false, ""},
        // Credentials never go out in the clear: the server offers AUTH but no STARTTLS.
        {"plaintext_auth", false, 0, 416, true, ""},
        // Security kind STARTTLS and a server without it.
        {"split", false, 1, 416, true, ""},
        {"auth530", true, 2, 303, false, "AUTH LOGIN"},
        {"no_mechanism", true, 2, 417, true, ""},
        {"digest_bad_rspauth", true, 2, ECSmtp::proof_rejected, true, "AUTH DIGEST-MD5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        smtp_peer peer;
        std::unique_ptr<trusted_certificate> trust;
        ASSERT_TRUE(start_peer(peer, c.scenario, c.tls, trust, {"--password", k_client_password}));
        auto smtp = make_client("127.0.0.1", peer.port(), c.security);
        EXPECT_EQ(code_of(*smtp), c.code);
        smtp.reset();
        const auto session = peer.last_session();
        EXPECT_EQ(has_line_starting(session, "QUIT"), c.quit_sent) << joined(session);
        if (*c.also_sent != '\0') {
            EXPECT_TRUE(has_line_starting(session, c.also_sent)) << joined(session);
        }
        EXPECT_FALSE(has_line_starting(session, "MAIL FROM")) << joined(session);
        if (!c.tls) {
            EXPECT_FALSE(has_line_starting(session, "AUTH")) << joined(session);
        }
    }
}

// A login that cannot go on says what happened. The mechanisms a server offers are named when none is one
// the client knows; a challenge that is not base64, or a DIGEST-MD5 proof that does not match the password,
// is not answered but cancelled ("*", RFC 4954), after which the server takes the QUIT as a command.
TEST(smtp_client, a_login_that_cannot_go_on_says_why_and_ends_its_exchange) {
    struct login_case {
        const char* scenario;
        const char* reason;
        bool cancelled;
    };
    const login_case cases[] = {
        {"no_mechanism", "AUTH LOGIN is not supported by the server: it offers only XOAUTH2 GSSAPI", false},
        {"cram_bad_challenge", "Server sent a login challenge that is not valid base64", true},
        {"digest_bad_rspauth", "Server's proof of the login was rejected (DIGEST-MD5 rspauth)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        smtp_peer peer;
        std::unique_ptr<trusted_certificate> trust;
        ASSERT_TRUE(start_peer(peer, c.scenario, true, trust, {"--password", k_client_password}));
        auto smtp = make_client("127.0.0.1", peer.port(), 2);
        EXPECT_EQ(failure_of(*smtp).reason, c.reason);
        smtp.reset();
        const auto session = peer.last_session();
        ASSERT_GE(session.size(), 2u);
        EXPECT_EQ(session[session.size() - 2] == "*", c.cancelled) << joined(session);
        EXPECT_EQ(session.back(), "QUIT") << joined(session);
    }
}

TEST(smtp_client, digest_md5_logs_in_with_and_without_realm) {
    struct digest_case {
        const char* scenario;
        const char* host;
        const char* sni;  // a host name is sent as the server name, an address is not
    };
    for (const auto& [scenario, host, sni] : {digest_case{"digest", "localhost", "sni localhost"},
                                              digest_case{"digest_norealm", "127.0.0.1", "sni None"}}) {
        SCOPED_TRACE(scenario);
        smtp_peer peer;
        ASSERT_TRUE(peer.make_certificate());
        const trusted_certificate trust(peer.cert_file());
        ASSERT_TRUE(peer.start_scripted(scenario, {"--password", k_client_password}));
        auto smtp = make_client(host, peer.port(), 2);
        EXPECT_EQ(code_of(*smtp), 0);
        smtp.reset();
        const auto session = peer.last_session();
        ASSERT_FALSE(session.empty());
        EXPECT_EQ(session.front(), sni);
        const bool with_realm = std::string(scenario) == "digest";
        EXPECT_TRUE(has_line_starting(
            session, with_realm
                         ? "digest-fields charset cnonce digest-uri nc nonce qop realm response username"
                         : "digest-fields charset cnonce digest-uri nc nonce qop response username"))
            << joined(session);
        EXPECT_TRUE(has_line_starting(session, "RCPT TO:<report@zandrel.test>")) << joined(session);
        EXPECT_EQ(session.back(), "QUIT");
    }
}

TEST(smtp_client, refusals_come_before_any_connection) {
    smtp_peer peer;
    ASSERT_TRUE(peer.start_scripted("split"));
    struct refusal_case {
        const char* what;
        void (*spoil)(CSmtp&);
        int code;
    };
    const refusal_case cases[] = {
        {"host not accepted",
         [](CSmtp& s) {
             s.m_accepted_hosts = {{"localhost", 3072}};
         },
         900},
        {"host differs in case",
         [](CSmtp& s) {
             s.m_accepted_hosts = {{"LOCALHOST", 3072}};
             s.m_server = "localhost";
         },
         900},
        {"subject with a header", [](CSmtp& s) { s.m_subject = "hi\r\nBcc: all@zandrel.test"; }, 210},
        {"sender name with LF", [](CSmtp& s) { s.m_sender_name = "a\nb"; }, 210},
        {"recipient with CR", [](CSmtp& s) { s.AddRecipient("x@zandrel.test>\rRCPT TO:<y@zandrel.test"); },
         210},
        {"account with a control", [](CSmtp& s) { s.m_mail_from = "a\x01@zandrel.test"; }, 210},
        {"reply-to with LF", [](CSmtp& s) { s.m_reply_to = "a@zandrel.test\nX: y"; }, 210},
    };
    for (const auto& c : cases) {
        auto smtp = make_client("127.0.0.1", peer.port(), 0);
        c.spoil(*smtp);
        EXPECT_EQ(code_of(*smtp), c.code) << c.what;
    }
    EXPECT_TRUE(peer.last_session().empty()) << joined(peer.last_session());
}

// Every way the connection to the mail server can fail, through the real client: its code and, after the
// code's text, the reason in the words of the layer that failed (never "Undefined error id"); nothing stays
// open. The waits end at the client's 2 s limit.
TEST(smtp_client, each_connection_failure_is_reported_with_its_layers_reason) {
    const port_holder refusing(port_holder::kind::closed);
    const port_holder never_accepting(port_holder::kind::full);
    ASSERT_NE(refusing.port(), 0);
    ASSERT_NE(never_accepting.port(), 0);
    smtp_peer silent;
    smtp_peer closing;
    smtp_peer resetting;
    ASSERT_TRUE(silent.start_scripted("silent"));
    ASSERT_TRUE(closing.start_scripted("close_at_once"));
    ASSERT_TRUE(resetting.start_scripted("reset_at_once"));
    const auto at = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
    struct failure_case {
        const char* what;
        std::uint16_t port;
        failure expected;
        // Where the outcome races with the connect: the other failure it may be.
        failure or_else = {};
    };
    const failure_case cases[] = {
        {"a port held closed",
         refusing.port(),
         {109,
          "Connection to the server failed: connect to " + at(refusing.port()) + ": Connection refused"}},
        {"a listener whose queue is full",
         never_accepting.port(),
         {403, "Server did not accept the connection in time: connect to " + at(never_accepting.port()) +
                   ": timed out"}},
        {"a server that never speaks",
         silent.port(),
         {402, "Server not responding: waiting for a reply from " + at(silent.port()) + ": timed out"}},
        {"a server that closes at once", closing.port(), {400, "Server has closed the connection"}},
        // A reset that comes before the client has seen its connect complete is the connect's outcome.
        {"a server that resets at once",
         resetting.port(),
         {103, "Function recv() failed: recv from " + at(resetting.port()) + ": Connection reset by peer"},
         {109, "Connection to the server failed: connect to " + at(resetting.port()) +
                   ": Connection reset by peer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = zandrel_test::descriptor_count::of(::getpid());
        auto smtp = make_client("127.0.0.1", c.port, 0);
        const failure sent = failure_of(*smtp);
        const auto is = [&](const failure& f) { return sent.code == f.code && sent.reason == f.reason; };
        EXPECT_TRUE(is(c.expected) || (c.or_else.code != 0 && is(c.or_else)))
            << sent.code << " " << sent.reason;
        smtp.reset();
        EXPECT_EQ(zandrel_test::descriptor_count::of(::getpid()), before);
    }
}

// A name that cannot be resolved says so, with the resolver's own reason after the name.
TEST(smtp_client, a_name_that_does_not_resolve_is_reported_with_the_resolvers_reason) {
    auto smtp = make_client("no-such-host.invalid", 25, 0);
    const failure sent = failure_of(*smtp);
    EXPECT_EQ(sent.code, 105);
    const std::string said = "Unable to determine remote server: cannot resolve no-such-host.invalid: ";
    EXPECT_TRUE(sent.reason.starts_with(said)) << sent.reason;
    EXPECT_GT(sent.reason.size(), said.size()) << sent.reason;
}

TEST(smtp_client, a_quit_that_fails_in_the_destructor_is_dropped) {
    smtp_peer peer;
    ASSERT_TRUE(peer.start_scripted("split"));
    auto smtp = make_client("127.0.0.1", peer.port(), 0);
    ASSERT_EQ(code_of(*smtp), 0);
    peer.stop();
    EXPECT_NO_THROW(smtp.reset());
}

TEST(smtp_client, only_regular_files_are_attached_and_none_stays_open) {
    smtp_peer peer;
    ASSERT_TRUE(peer.start_scripted("split"));
    zandrel_test::temp_dir dir{"zandrel-smtp-files"};
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int before = zandrel_test::descriptor_count::of(::getpid());
    // Neither a FIFO without a writer nor a device blocks the sender, and the failure says what is there.
    const std::pair<std::string, const char*> cases[] = {
        {fifo, "a FIFO"}, {"/dev/zero", "a character device"}, {dir.path(), "a directory"}};
    for (const auto& [path, kind] : cases) {
        auto smtp = make_client("127.0.0.1", peer.port(), 0);
        smtp->AddAttachment(path);
        const failure sent = failure_of(*smtp);
        EXPECT_EQ(sent.code, ECSmtp::attachment_unreadable) << path;
        EXPECT_EQ(sent.reason, "Attachment cannot be read: " + path + " is " + kind);
    }
    EXPECT_EQ(zandrel_test::descriptor_count::of(::getpid()), before);
}

TEST(smtp_client, a_reply_that_never_ends_fails_the_send_with_its_own_error) {
    struct endless_case {
        const char* scenario;
        bool tls;
    };
    const endless_case cases[] = {
        {"endless_continuation", false},
        {"no_line_end", false},
        {"endless_ehlo", false},
        {"endless_continuation", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + (c.tls ? " over TLS" : ""));
        smtp_peer peer;
        std::unique_ptr<trusted_certificate> trust;
        ASSERT_TRUE(start_peer(peer, c.scenario, c.tls, trust));
        auto smtp = make_client("127.0.0.1", peer.port(), c.tls ? 2 : 0);
        EXPECT_EQ(code_of(*smtp), ECSmtp::reply_too_long);
        EXPECT_EQ(ECSmtp::ErrorText(ECSmtp::reply_too_long), "Server reply is too long");
        smtp.reset();
        EXPECT_FALSE(has_line_starting(peer.last_session(), "MAIL FROM")) << joined(peer.last_session());
    }
}

// Whether any of the sockets holds bytes to read: what a late TLS close alert would leave there.
bool any_received(const std::vector<std::array<int, 2>>& pairs) {
    for (const auto& pair : pairs) {
        for (const int fd : pair) {
            char byte;
            if (::recv(fd, &byte, 1, MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                return true;
        }
    }
    return false;
}

TEST(smtp_client, a_closed_tls_session_writes_nothing_into_the_next_descriptor) {
    struct close_case {
        const char* scenario;
        int code;
    };
    // A sent mail closed by Disconnect, and a failed one that the client closed itself.
    for (const auto& c : {close_case{"split", 0}, close_case{"no_mechanism", 417}}) {
        SCOPED_TRACE(c.scenario);
        smtp_peer peer;
        ASSERT_TRUE(peer.make_certificate());
        const trusted_certificate trust(peer.cert_file());
        ASSERT_TRUE(peer.start_scripted(c.scenario, {"--password", k_client_password}));
        const int before = zandrel_test::descriptor_count::of(::getpid());
        auto smtp = make_client("127.0.0.1", peer.port(), 2);
        ASSERT_EQ(code_of(*smtp), c.code);
        if (c.code == 0) {
            smtp->Disconnect();
            // Nothing of the old session is left: the same client sends again on a new one.
            EXPECT_EQ(code_of(*smtp), 0);
            smtp->Disconnect();
        }
        EXPECT_EQ(zandrel_test::descriptor_count::of(::getpid()), before);
        // The lowest free numbers, the client's old one among them, now belong to other sockets.
        std::vector<std::array<int, 2>> pairs(4);
        for (auto& pair : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
        EXPECT_NO_THROW(smtp->Disconnect());
        smtp.reset();
        EXPECT_FALSE(any_received(pairs));
        for (const auto& pair : pairs) {
            ::close(pair[0]);
            ::close(pair[1]);
        }
    }
}

// The table's waits are minutes long; a cancel from another thread must end any of them at once, and the
// cancelled client keeps nothing open.
TEST(smtp_client, a_cancel_from_another_thread_ends_a_wait_on_a_silent_server) {
    struct wait_case {
        const char* waiting_for;
        bool tls;
        int security;
    };
    const wait_case cases[] = {
        {"the greeting", false, 0},
        {"the TLS handshake", false, 2},
        {"the greeting under TLS", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waiting_for);
        smtp_peer peer;
        std::unique_ptr<trusted_certificate> trust;
        ASSERT_TRUE(start_peer(peer, "silent", c.tls, trust));
        const int before = zandrel_test::descriptor_count::of(::getpid());
        auto smtp = make_client("127.0.0.1", peer.port(), c.security);
        const cancelled_send sent = send_cancelled_after_300ms(*smtp);
        EXPECT_EQ(sent.code, ECSmtp::cancelled);
        EXPECT_EQ(ECSmtp::ErrorText(sent.code), "Send cancelled");
        // Far below the shortest time-out of the table (180 s): the cancel ended the wait.
        EXPECT_LT(sent.took, std::chrono::seconds(30));
        smtp.reset();
        EXPECT_EQ(zandrel_test::descriptor_count::of(::getpid()), before);
    }
}

}  // namespace

// The server is named by a host whose name server never answers (a real one, in a namespace of the test's
// own): a cancel ends the lookup at once as it ends any other wait, and the lookup keeps nothing open.
TEST(smtp_client, a_cancel_ends_the_lookup_of_a_server_whose_name_server_never_answers) {
    if (!zandrel_test::silent_name_server::run_current_test()) return;
    auto smtp = make_client(zandrel_test::silent_name_server::host, 25, 0);
    const cancelled_send sent = send_cancelled_after_300ms(*smtp);
    EXPECT_EQ(sent.code, ECSmtp::cancelled);
    // Far below the name server's time-outs (minutes): the cancel ended the lookup. The C library's own
    // lookup goes on alone until it gives up (see the test below for what it leaves open).
    EXPECT_LT(sent.took, std::chrono::seconds(20));
}

// resolv.conf's time-outs of one second: with no wait limit of the client's own, the send ends as the C
// library gives up on the name (its connect time-out is 180 s), and keeps nothing open.
TEST(smtp_client, a_server_whose_name_server_never_answers_fails_within_resolv_confs_time_outs) {
    if (!name_server_namespace::run_current_test(name_server_namespace::silent("timeout:1 attempts:1")))
        return;
    const int before = zandrel_test::descriptor_count::of(::getpid());
    auto smtp = make_client(zandrel_test::silent_name_server::host, 25, 0);
    smtp->m_wait_limit = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of(*smtp), 105);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    smtp.reset();
    EXPECT_EQ(zandrel_test::descriptor_count::of(::getpid()), before);
}

// A desktop's resolver: mail servers named as the system resolves them, a single-label name with
// `search .` and a .local name of an nsswitch.conf source other than files and dns, are reached.
TEST(smtp_client, a_server_named_as_the_system_resolves_it_takes_the_mail) {
    if (!name_server_namespace::run_current_test(name_server_namespace::desktop())) return;
    smtp_peer peer;
    ASSERT_TRUE(peer.start_scripted("split"));
    for (const char* host : {"router", "printer.local"}) {
        SCOPED_TRACE(host);
        auto smtp = make_client(host, peer.port(), 0);
        EXPECT_EQ(code_of(*smtp), 0);
    }
}

// A mail server named with two addresses whose first refuses or drops every SYN (a listener whose queue is
// full), or reachable over IPv6 alone or behind an IPv4 address that drops every SYN (IPv4 is tried first):
// the client goes on to the address that serves within its one connect time-out (2 s here), as every other
// program does (Python's smtplib among them), the mail arrives, and nothing stays open.
TEST(smtp_client, a_server_is_reached_at_whichever_of_its_addresses_serves) {
    name_server_namespace::setup names;
    names.resolv_conf = "nameserver 127.0.0.1\n";
    names.nsswitch = "hosts: files dns\n";
    names.hosts = "127.0.0.1 localhost\n::1 mx6.test\n127.0.0.5 mx46.test\n::1 mx46.test\n";
    // The name server's order, which the C library keeps: the address that fails first.
    names.zone = "mx2.test=127.0.0.3,127.0.0.4;mxd.test=127.0.0.5,127.0.0.4";
    if (!name_server_namespace::run_current_test(names)) return;
    struct address_case {
        const char* what;
        const char* host;
        const char* listening;
        // The address whose listener drops every SYN, on the server's port; none: nothing there.
        const char* dropping;
    };
    const address_case cases[] = {
        {"two addresses, the first refusing", "mx2.test", "127.0.0.4", nullptr},
        {"two addresses, the first dropping every SYN", "mxd.test", "127.0.0.4", "127.0.0.5"},
        {"a name with an IPv6 address alone", "mx6.test", "::1", nullptr},
        {"an IPv4 address dropping every SYN and an IPv6 one", "mx46.test", "::1", "127.0.0.5"},
        {"an IPv6 address", "::1", "::1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        smtp_peer peer;
        ASSERT_TRUE(peer.start_aiosmtpd("none", {}, c.listening));
        std::unique_ptr<port_holder> dropping;
        if (c.dropping != nullptr) {
            dropping = std::make_unique<port_holder>(port_holder::kind::full, c.dropping, peer.port());
            ASSERT_EQ(dropping->port(), peer.port());
        }
        const int before = zandrel_test::descriptor_count::of(::getpid());
        auto smtp = make_client(c.host, peer.port(), 0);
        // No login: it would want TLS, which has nothing to do with the address.
        smtp->m_authenticate = false;
        const failure sent = failure_of(*smtp);
        EXPECT_EQ(sent.code, 0) << sent.reason;
        smtp_peer::mail mail;
        EXPECT_TRUE(peer.received(1, mail));
        EXPECT_EQ(mail["subject"], "subject");
        // The failed address's socket is closed, the session's with the client.
        smtp.reset();
        EXPECT_EQ(zandrel_test::descriptor_count::of(::getpid()), before);
    }
}
