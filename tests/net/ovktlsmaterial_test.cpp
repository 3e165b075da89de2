// The program's own TLS material: what is generated, how it is stored, when a stored set is used and when it
// is generated anew, and the Diffie-Hellman group.
#include "ovkntp/ovktlsmaterial.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "net_test_support.h"
#include "support/temp_dir.h"

namespace {

using ovkcppnet::ovktlsmaterial;
using zandrel_test::temp_dir;

const char* const stored_files[] = {"ca.crt", "server.crt", "server.key", "client.crt", "client.key"};

struct x509_free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using x509_ptr = std::unique_ptr<X509, x509_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, x509_free>;

x509_ptr cert_of(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    x509_ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

pkey_ptr key_of(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    pkey_ptr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

std::string name_entry(X509* cert, int nid) {
    char buf[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof(buf));
    return buf;
}

// X509_V_OK when cert chains to ca and matches the host (a DNS name or an IP literal).
int verify_for_host(X509* cert, X509* ca, const std::string& host) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    if (!host.empty() && std::isdigit(static_cast<unsigned char>(host[0]))) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else if (!host.empty()) {
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    const int rc = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return rc;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0xffff;
    return st.st_mode & 07777;
}

// Every property a usable set has, checked on the texts alone.
void expect_usable(const ovktlsmaterial& m) {
    const x509_ptr ca = cert_of(m.ca_cert);
    const x509_ptr server = cert_of(m.server_cert);
    const x509_ptr client = cert_of(m.client_cert);
    const pkey_ptr server_key = key_of(m.server_key);
    const pkey_ptr client_key = key_of(m.client_key);
    ASSERT_TRUE(ca && server && client && server_key && client_key);
    for (const std::string* key : {&m.server_key, &m.client_key}) {
        EXPECT_EQ(0u, key->rfind("-----BEGIN PRIVATE KEY-----\n", 0)) << "unencrypted PKCS#8 expected";
    }
    EXPECT_EQ("ca", name_entry(ca.get(), NID_commonName));
    EXPECT_EQ("server", name_entry(server.get(), NID_commonName));
    EXPECT_EQ("client", name_entry(client.get(), NID_commonName));
    for (X509* cert : {ca.get(), server.get(), client.get()}) {
        EXPECT_EQ(X509_VERSION_3, X509_get_version(cert));
        EXPECT_EQ(NID_sha256WithRSAEncryption, X509_get_signature_nid(cert));
        EXPECT_EQ(2048, EVP_PKEY_get_bits(X509_get0_pubkey(cert)));
        EXPECT_EQ(EVP_PKEY_RSA, EVP_PKEY_get_base_id(X509_get0_pubkey(cert)));
        EXPECT_FALSE(name_entry(cert, NID_organizationName).empty());
        EXPECT_FALSE(name_entry(cert, NID_stateOrProvinceName).empty());
        EXPECT_FALSE(name_entry(cert, NID_localityName).empty());
        EXPECT_NE(nullptr, X509_get0_subject_key_id(cert));
        EXPECT_NE(nullptr, X509_get0_authority_key_id(cert));
        int days = 0;
        int secs = 0;
        ASSERT_EQ(1, ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)));
        EXPECT_EQ(36500, days);
    }
    EXPECT_EQ(1, X509_check_ca(ca.get()));
    EXPECT_EQ(0, X509_check_ca(server.get()));
    EXPECT_EQ(1, ASN1_INTEGER_get(X509_get0_serialNumber(server.get())));
    EXPECT_EQ(2, ASN1_INTEGER_get(X509_get0_serialNumber(client.get())));
    EXPECT_EQ(1, X509_check_private_key(server.get(), server_key.get()));
    EXPECT_EQ(1, X509_check_private_key(client.get(), client_key.get()));
    EXPECT_EQ(0, X509_check_private_key(server.get(), client_key.get()));
    // The server certificate answers for the loopback names a local client uses, and nothing else.
    EXPECT_EQ(X509_V_OK, verify_for_host(server.get(), ca.get(), "localhost"));
    EXPECT_EQ(X509_V_OK, verify_for_host(server.get(), ca.get(), "127.0.0.1"));
    EXPECT_EQ(X509_V_ERR_HOSTNAME_MISMATCH, verify_for_host(server.get(), ca.get(), "example.com"));
    EXPECT_EQ(X509_V_ERR_IP_ADDRESS_MISMATCH, verify_for_host(server.get(), ca.get(), "127.0.0.2"));
    EXPECT_EQ(X509_V_OK, verify_for_host(client.get(), ca.get(), ""));
}

class OvkTlsMaterial : public ::testing::Test {
  protected:
    void SetUp() override {
        nettest::init_process();
        ASSERT_TRUE(m_tmp.ok());
        m_dir = m_tmp.file("tls");
    }

    temp_dir m_tmp{"zandrel-tls"};
    std::string m_dir;
};

TEST_F(OvkTlsMaterial, FirstUseGeneratesAPrivateSetThatLaterStartsLoad) {
    ovktlsmaterial first;
    ASSERT_EQ(0, first.load_or_create(m_dir));
    expect_usable(first);
    EXPECT_EQ(0700u, mode_of(m_dir));
    for (const char* name : stored_files) EXPECT_EQ(0600u, mode_of(m_dir + "/" + name)) << name;
    EXPECT_EQ(first.ca_cert, read_file(m_dir + "/ca.crt"));
    EXPECT_EQ(first.server_key, read_file(m_dir + "/server.key"));
    // Only the five files: no temporary file, and the CA's key is never stored.
    EXPECT_EQ(
        5, std::distance(std::filesystem::directory_iterator(m_dir), std::filesystem::directory_iterator()));

    ovktlsmaterial again;
    ASSERT_EQ(0, again.load_or_create(m_dir));
    EXPECT_EQ(first.ca_cert, again.ca_cert);
    EXPECT_EQ(first.server_cert, again.server_cert);
    EXPECT_EQ(first.server_key, again.server_key);
    EXPECT_EQ(first.client_cert, again.client_cert);
    EXPECT_EQ(first.client_key, again.client_key);
}

TEST_F(OvkTlsMaterial, ADamagedOrPartialSetIsGeneratedAnew) {
    // A second set, whose certificates the first set's CA did not issue.
    temp_dir other_tmp("zandrel-tls-other");
    ovktlsmaterial other;
    ASSERT_EQ(0, other.load_or_create(other_tmp.file("tls")));

    const std::string d = m_dir;
    const struct {
        const char* what;
        std::function<void()> damage;
    } cases[] = {
        {"a missing key", [&] { std::filesystem::remove(d + "/server.key"); }},
        {"a cut certificate",
         [&] { write_file(d + "/client.crt", read_file(d + "/client.crt").substr(0, 300)); }},
        {"an unparsable ca", [&] { write_file(d + "/ca.crt", "not a certificate\n"); }},
        {"a key that does not match its certificate",
         [&] { write_file(d + "/server.key", read_file(d + "/client.key")); }},
        {"a pair issued by another ca",
         [&] {
             write_file(d + "/server.crt", other.server_cert);
             write_file(d + "/server.key", other.server_key);
         }},
        {"a file others can read", [&] { ::chmod((d + "/client.key").c_str(), 0644); }},
        {"an empty folder",
         [&] {
             for (const char* name : stored_files) std::filesystem::remove(d + "/" + name);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ovktlsmaterial before;
        ASSERT_EQ(0, before.load_or_create(m_dir));
        c.damage();
        ovktlsmaterial after;
        ASSERT_EQ(0, after.load_or_create(m_dir));
        expect_usable(after);
        EXPECT_NE(before.ca_cert, after.ca_cert) << "the whole set is new, not half of it";
        EXPECT_NE(before.server_key, after.server_key);
        EXPECT_EQ(after.client_key, read_file(m_dir + "/client.key"));
        for (const char* name : stored_files) EXPECT_EQ(0600u, mode_of(m_dir + "/" + name)) << name;
    }
}

TEST_F(OvkTlsMaterial, NeverWritesThroughASymbolicLink) {
    // The folder itself as a link: refused, nothing written where it points.
    const std::string real = m_tmp.file("real");
    ASSERT_EQ(0, ::mkdir(real.c_str(), 0700));
    ASSERT_EQ(0, ::symlink(real.c_str(), m_dir.c_str()));
    ovktlsmaterial linked;
    EXPECT_EQ(-1, linked.load_or_create(m_dir));
    EXPECT_TRUE(linked.ca_cert.empty());
    EXPECT_TRUE(std::filesystem::is_empty(real));

    // A stored file as a link: the link is replaced by a file of our own, its target stays as it was.
    const std::string dir = m_tmp.file("tls2");
    ovktlsmaterial first;
    ASSERT_EQ(0, first.load_or_create(dir));
    const std::string victim = m_tmp.file("victim");
    write_file(victim, "someone else's file\n");
    ::chmod(victim.c_str(), 0600);
    std::filesystem::remove(dir + "/server.key");
    ASSERT_EQ(0, ::symlink(victim.c_str(), (dir + "/server.key").c_str()));
    ovktlsmaterial second;
    ASSERT_EQ(0, second.load_or_create(dir));
    expect_usable(second);
    EXPECT_EQ("someone else's file\n", read_file(victim));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir + "/server.key")));
}

TEST_F(OvkTlsMaterial, AFolderOthersCouldReadIsMadePrivate) {
    ASSERT_EQ(0, ::mkdir(m_dir.c_str(), 0755));
    ovktlsmaterial m;
    ASSERT_EQ(0, m.load_or_create(m_dir));
    EXPECT_EQ(0700u, mode_of(m_dir));
}

TEST_F(OvkTlsMaterial, ProcessesStartingTogetherShareOneSet) {
    ovktlsmaterial a;
    ovktlsmaterial b;
    int rc_a = -1;
    int rc_b = -1;
    std::thread ta([&] { rc_a = a.load_or_create(m_dir); });
    std::thread tb([&] { rc_b = b.load_or_create(m_dir); });
    ta.join();
    tb.join();
    ASSERT_EQ(0, rc_a);
    ASSERT_EQ(0, rc_b);
    EXPECT_EQ(a.ca_cert, b.ca_cert);
    EXPECT_EQ(a.server_key, b.server_key);
    EXPECT_EQ(a.client_cert, b.client_cert);
}

TEST_F(OvkTlsMaterial, DefaultFolderIsUnderTheUsersConfiguration) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("XDG_CONFIG_HOME", m_tmp.path().c_str(), 1);
    const std::string dir = ovktlsmaterial::default_dir();
    if (old != nullptr) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(m_tmp.path() + "/zandrel/tls", dir);
    EXPECT_EQ(0700u, mode_of(m_tmp.path() + "/zandrel"));
}

TEST(OvkTlsMaterialDh, IsTheFfdhe2048Group) {
    const std::string& pem = ovktlsmaterial::dh_params_pem();
    EXPECT_EQ(0u, pem.rfind("-----BEGIN DH PARAMETERS-----\n", 0)) << "PKCS#3 expected";
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    pkey_ptr params(PEM_read_bio_Parameters(bio, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(params);
    EXPECT_EQ(2048, EVP_PKEY_get_bits(params.get()));
    char group[64] = "";
    ASSERT_EQ(1, EVP_PKEY_get_utf8_string_param(params.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                                sizeof(group), nullptr));
    EXPECT_STREQ("ffdhe2048", group);
}

}  // namespace
