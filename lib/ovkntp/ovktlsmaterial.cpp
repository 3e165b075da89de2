// The program's own TLS material: generation with OpenSSL, storage in a private folder and the checks
// that decide whether a stored set can be used as it stands.
#include "ovkntp/ovktlsmaterial.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "ovkdbglog/ovkdbglog.h"
#include "platform/linux_process.h"

namespace ovkcppnet {

namespace {

using ovkplatform::linux_process;

// One deleter type with an overload for each owned OpenSSL type, so every unique_ptr alias here
// shares it; unique_ptr never passes it a null pointer.
struct openssl_free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, openssl_free>;
using x509_ptr = std::unique_ptr<X509, openssl_free>;

// Stored file names, in the order they are written.
constexpr const char* ca_file = "ca.crt";
constexpr const char* server_cert_file = "server.crt";
constexpr const char* server_key_file = "server.key";
constexpr const char* client_cert_file = "client.crt";
constexpr const char* client_key_file = "client.key";
// Nothing this folder holds is anywhere near this size.
constexpr off_t max_file_size = 64 * 1024;
constexpr int rsa_bits = 2048;
// 36500 days is about a hundred years; the value is narrowed to int where the end of validity is
// set.
constexpr long validity_days = 36500;

// The subject fields every certificate of the set shares besides its common name.
constexpr const char* subject_organisation = "zandrel local TLS";
constexpr const char* subject_province = "Local";
constexpr const char* subject_city = "Local";

// Extensions of each kind of certificate, in the order they are added (the key identifier of the
// subject before the authority's, which a self-signed certificate takes from itself).
using extension_list = std::vector<std::pair<const char*, const char*>>;
// CA:TRUE is what X509_check_ca in _consistent looks for, and keyCertSign is what lets this
// certificate sign the server and client certificates that issued_by checks.
const extension_list ca_extensions = {{"basicConstraints", "critical,CA:TRUE"},
                                      {"keyUsage", "critical,keyCertSign,cRLSign"},
                                      {"subjectKeyIdentifier", "hash"},
                                      {"authorityKeyIdentifier", "keyid:always"}};
const extension_list server_extensions = {
    {"basicConstraints", "critical,CA:FALSE"}, {"keyUsage", "critical,digitalSignature,keyEncipherment"},
    {"extendedKeyUsage", "serverAuth"},        {"subjectAltName", "DNS:localhost,IP:127.0.0.1"},
    {"subjectKeyIdentifier", "hash"},          {"authorityKeyIdentifier", "keyid:always"}};
const extension_list client_extensions = {{"basicConstraints", "critical,CA:FALSE"},
                                          {"keyUsage", "critical,digitalSignature,keyEncipherment"},
                                          {"extendedKeyUsage", "clientAuth"},
                                          {"subjectKeyIdentifier", "hash"},
                                          {"authorityKeyIdentifier", "keyid:always"}};

// The TLS library's oldest queued error, for "<%d: %s>".
struct ssl_error {
    // Stays 0, with the text "unknown", when the error queue was empty.
    int code = 0;
    std::string text;
};
ssl_error last_ssl_error() {
    const unsigned long err = ERR_get_error();
    // Takes the oldest entry and drops the rest, so later reports do not inherit errors from this
    // one.
    ERR_clear_error();
    char buf[256] = "unknown";
    if (err != 0) ERR_error_string_n(err, buf, sizeof(buf));
    return {static_cast<int>(err), buf};
}

// Keys are stored unencrypted: a request for a pass phrase gets none instead of reading the terminal.
int no_passphrase(char*, int, int, void*) {
    // Returning a zero length hands back an empty pass phrase: an encrypted key then fails to
    // parse, _consistent rejects the set and a new one is generated.
    return 0;
}

x509_ptr parse_cert(const std::string& pem) {
    // The memory BIO only views pem's bytes, which stay alive until the BIO is freed at the end of
    // this function.
    std::unique_ptr<BIO, openssl_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return x509_ptr(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
}

pkey_ptr parse_key(const std::string& pem) {
    std::unique_ptr<BIO, openssl_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return pkey_ptr(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // A zero or negative length gives an empty string, which _create treats as a failed write.
    return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

std::string cert_pem(X509* cert) {
    std::unique_ptr<BIO, openssl_free> bio(BIO_new(BIO_s_mem()));
    // Any failure yields an empty string, which the emptiness checks in _create catch.
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    return bio_text(bio.get());
}

// Unencrypted PKCS#8 ("BEGIN PRIVATE KEY").
std::string key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, openssl_free> bio(BIO_new(BIO_s_mem()));
    // A null cipher and pass phrase write the key unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bio_text(bio.get());
}

// A CA serial: 64 random bits, kept positive.
bool set_random_serial(X509* cert) {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
    // Clearing the top bit of the big-endian first byte keeps the integer positive.
    bytes[0] &= 0x7f;
    // Setting the low bit keeps the first byte nonzero, so the serial always has all 8 bytes: a
    // first byte of 0x80 becomes 0x00, then 0x01.
    bytes[0] |= 0x01;
    std::unique_ptr<BIGNUM, openssl_free> bn(BN_bin2bn(bytes, sizeof(bytes), nullptr));
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool set_subject(X509* cert, const char* common_name) {
    X509_NAME* name = X509_get_subject_name(cert);
    const std::pair<const char*, const char*> fields[] = {
        {"ST", subject_province}, {"L", subject_city}, {"O", subject_organisation}, {"CN", common_name}};
    for (const auto& [field, value] : fields) {
        if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value), -1, -1, 0) != 1) {
            return false;
        }
    }
    return true;
}

bool add_extensions(X509* cert, X509* issuer, const extension_list& extensions) {
    X509V3_CTX ctx;
    // Without a config database, every extension value must be complete in itself, as each one in
    // the lists above is.
    X509V3_set_ctx_nodb(&ctx);
    // The issuer in the context is where authorityKeyIdentifier takes its key identifier from;
    // issue passes the certificate itself when it is self-signed.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    for (const auto& [name, value] : extensions) {
        std::unique_ptr<X509_EXTENSION, openssl_free> ext(X509V3_EXT_nconf(nullptr, &ctx, name, value));
        // Stops at the first extension that fails, leaving the certificate partly extended; issue
        // then discards it.
        if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return false;
    }
    return true;
}

// A certificate for key under common_name, signed by issuer_key; a null issuer makes it self-signed.
x509_ptr issue(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
               const extension_list& extensions) {
    x509_ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return nullptr;
    // A positive serial is used as given (1 for the server, 2 for the client); 0 asks for a random
    // one, which the CA gets.
    const bool serial_set = serial > 0 ? ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1
                                       : set_random_serial(cert.get());
    // notBefore is now, and notAfter is now plus validity_days.
    if (!serial_set || X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(validity_days), 0, nullptr) ==
            nullptr ||
        X509_set_pubkey(cert.get(), key) != 1 || !set_subject(cert.get(), common_name)) {
        return nullptr;
    }
    // A self-signed certificate names itself as issuer and takes its authority key identifier from
    // its own subject key identifier.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
        !add_extensions(cert.get(), signer, extensions) ||
        X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return cert;
}

// True when cert chains to ca, verified as a TLS peer would (signature and validity).
bool issued_by(X509* cert, X509* ca) {
    std::unique_ptr<X509_STORE, openssl_free> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, openssl_free> ctx(X509_STORE_CTX_new());
    // The store holds only ca, so cert must be signed directly by it, with no intermediate.
    if (!store || !ctx || X509_STORE_add_cert(store.get(), ca) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
        return false;
    }
    // X509_verify_cert also checks validity against the current time, so a certificate outside its
    // validity window is rejected.
    return X509_verify_cert(ctx.get()) == 1;
}

// Reads one stored file: a regular file of ours that nobody else may read, never through a link.
int read_private_file(int dirfd, const char* name, std::string& out) {
    // O_NOFOLLOW makes a symbolic link at this name fail to open; O_NONBLOCK keeps a FIFO from
    // blocking the open, and the S_ISREG check then rejects it.
    const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        OVK_LOG("openat '%s' failed <%d: %s>", name, err, linux_process::errno_text(err).c_str());
        return -1;
    }
    struct stat st {};
    int rc = ::fstat(fd, &st);
    // Any group or other permission bit (077), another owner or a size over 64 KiB rejects the
    // file.
    if (rc != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size > max_file_size) {
        OVK_LOG("'%s' is not a private regular file of this user", name);
        ::close(fd);
        return -1;
    }
    // The string is sized to the file first, and the loop fills it in place.
    out.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Keeps only the bytes actually read.
    out.resize(done);
    return 0;
}

// Replaces one stored file atomically: a private temporary file, synced, renamed over the old name (a
// link of that name is replaced, never followed).
int write_private_file(int dirfd, const char* name, const std::string& text) {
    // For "server.key" the temporary name is ".server.key.tmp", in the same folder so the rename
    // stays within one directory.
    const std::string temp = std::string(".") + name + ".tmp";
    ::unlinkat(dirfd, temp.c_str(), 0);
    // O_CREAT with O_EXCL refuses any existing entry, a link included, and 0600 can only be
    // narrowed further by the umask.
    const int fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        OVK_LOG("openat '%s' failed <%d: %s>", temp.c_str(), err, linux_process::errno_text(err).c_str());
        return -1;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Data must reach the disk before the rename, so the name never points at a file whose
    // contents are not yet on disk.
    const bool written = done == text.size() && ::fsync(fd) == 0;
    const int err = errno;
    // close is checked even after a failed write, and the rename is tried only when everything
    // succeeded; on any failure the temporary is removed and the old file stays as it was.
    if (::close(fd) != 0 || !written || ::renameat(dirfd, temp.c_str(), dirfd, name) != 0) {
        OVK_LOG("writing '%s' failed <%d: %s>", name, err, linux_process::errno_text(err).c_str());
        ::unlinkat(dirfd, temp.c_str(), 0);
        return -1;
    }
    return 0;
}

// Opens (making it when missing) the folder of the set: a real directory of ours, private. -1 for a
// symbolic link or a folder of another user.
int open_private_dir(const std::string& dir) {
    // An existing folder (EEXIST) is accepted; a new one is created with 0700, less any umask
    // bits.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        OVK_LOG("mkdir '%s' failed <%d: %s>", dir.c_str(), err, linux_process::errno_text(err).c_str());
        return -1;
    }
    // O_NOFOLLOW together with O_DIRECTORY fails on a symbolic link or a non-directory.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        OVK_LOG("open '%s' failed <%d: %s>", dir.c_str(), err, linux_process::errno_text(err).c_str());
        return -1;
    }
    struct stat st {};
    // A folder of ours that others may access is narrowed to 0700 rather than refused; only a
    // failed fchmod or another owner rejects it.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() ||
        ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
        OVK_LOG("'%s' is not a private directory of this user", dir.c_str());
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and must close it.
    return fd;
}

}  // namespace

int ovktlsmaterial::load_or_create(const std::string& dir) {
    // Every later open, stat and rename goes through this descriptor, so all of them act on the
    // folder that was checked.
    const int dirfd = open_private_dir(dir);
    if (dirfd < 0) {
        OVK_LOG("open_private_dir '%s' failed", dir.c_str());
        return -1;
    }
    // Two processes starting together must not interleave their files into one mixed set.
    if (::flock(dirfd, LOCK_EX) != 0) {
        const int err = errno;
        OVK_LOG("flock '%s' failed <%d: %s>", dir.c_str(), err, linux_process::errno_text(err).c_str());
        ::close(dirfd);
        return -1;
    }
    int rc = 0;
    // A first start has no files yet: openat fails, is logged, and a new set is generated. A set
    // that loads but fails the checks is replaced as well.
    if (_load(dirfd) != 0 || !_consistent()) {
        OVK_LOG("no usable tls material in '%s', generating a new set", dir.c_str());
        // _create overwrites any texts _load had already filled in.
        if (_create() != 0) {
            OVK_LOG("this->_create failed");
            rc = -1;
        } else if (_store(dirfd) != 0) {
            OVK_LOG("this->_store '%s' failed", dir.c_str());
            rc = -1;
        }
    }
    ::close(dirfd);
    // On failure all five texts are emptied, so callers never see a partial or mismatched set.
    if (rc != 0) _clear();
    return rc;
}

std::string ovktlsmaterial::default_dir() {
    const std::string config = linux_process::config_dir();
    // An empty configuration folder gives an empty result rather than a relative "/tls".
    return config.empty() ? std::string() : config + "/tls";
}

const std::string& ovktlsmaterial::dh_params_pem() {
    static const std::string pem =
        "-----BEGIN DH PARAMETERS-----\n"
        "MIIBCAKCAQEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz\n"
        "+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a\n"
        "87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7\n"
        "YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi\n"
        "7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD\n"
        "ssbzSibBsu/6iGtCOGEoXJf//////////wIBAg==\n"
        "-----END DH PARAMETERS-----\n";
    // A function-local static is initialised once, thread-safely, and the same reference is
    // returned on every call.
    return pem;
}

int ovktlsmaterial::_load(int dirfd) {
    // The same names and order as _store, each text read straight into its member.
    const std::pair<const char*, std::string*> files[] = {{ca_file, &ca_cert},
                                                          {server_cert_file, &server_cert},
                                                          {server_key_file, &server_key},
                                                          {client_cert_file, &client_cert},
                                                          {client_key_file, &client_key}};
    // Stops at the first file that cannot be read; load_or_create then treats the whole set as
    // unusable.
    for (const auto& [name, text] : files) {
        if (read_private_file(dirfd, name, *text) != 0) {
            OVK_LOG("read_private_file '%s' failed", name);
            return -1;
        }
    }
    return 0;
}

bool ovktlsmaterial::_consistent() const {
    const x509_ptr ca = parse_cert(ca_cert);
    // X509_check_ca below 1 means it is not a CA; verifying with its own public key proves it is
    // self-signed.
    if (!ca || X509_check_ca(ca.get()) < 1 || X509_verify(ca.get(), X509_get0_pubkey(ca.get())) != 1) {
        OVK_LOG("the stored ca certificate is not a usable self-signed ca");
        // Clears the queue so a stale error is not reported as the cause of a later failure in
        // _create.
        ERR_clear_error();
        return false;
    }
    const std::pair<const std::string*, const std::string*> pairs[] = {{&server_cert, &server_key},
                                                                       {&client_cert, &client_key}};
    for (const auto& [cert_text, key_text] : pairs) {
        const x509_ptr cert = parse_cert(*cert_text);
        const pkey_ptr key = parse_key(*key_text);
        // Each certificate must match its own key and be signed directly by the stored CA; any
        // failure condemns the whole set.
        if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1 ||
            !issued_by(cert.get(), ca.get())) {
            OVK_LOG("a stored certificate is unreadable, does not match its key or was not issued by the ca");
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

int ovktlsmaterial::_create() {
    // All three keys are made before any certificate, so a failed key generation returns before
    // anything is issued.
    const pkey_ptr ca_key(EVP_RSA_gen(rsa_bits));
    const pkey_ptr srv_key(EVP_RSA_gen(rsa_bits));
    const pkey_ptr cli_key(EVP_RSA_gen(rsa_bits));
    if (!ca_key || !srv_key || !cli_key) {
        const ssl_error e = last_ssl_error();
        OVK_LOG("EVP_RSA_gen failed <%d: %s>", e.code, e.text.c_str());
        return -1;
    }
    const x509_ptr ca = issue(ca_key.get(), "ca", 0, nullptr, nullptr, ca_extensions);
    // Nothing is issued for the server or client once the CA failed, and the single check below
    // covers all three.
    const x509_ptr srv =
        ca ? issue(srv_key.get(), "server", 1, ca.get(), ca_key.get(), server_extensions) : nullptr;
    const x509_ptr cli =
        ca ? issue(cli_key.get(), "client", 2, ca.get(), ca_key.get(), client_extensions) : nullptr;
    // The reported error is the oldest queued one, which is the first thing that failed.
    if (!ca || !srv || !cli) {
        const ssl_error e = last_ssl_error();
        OVK_LOG("issuing the certificates failed <%d: %s>", e.code, e.text.c_str());
        return -1;
    }
    // The CA's key is not kept: nothing issues further certificates, so nobody can.
    ca_cert = cert_pem(ca.get());
    server_cert = cert_pem(srv.get());
    server_key = key_pem(srv_key.get());
    client_cert = cert_pem(cli.get());
    client_key = key_pem(cli_key.get());
    // An empty text means its PEM write failed, which cert_pem and key_pem report as an empty
    // string.
    if (ca_cert.empty() || server_cert.empty() || server_key.empty() || client_cert.empty() ||
        client_key.empty()) {
        const ssl_error e = last_ssl_error();
        OVK_LOG("PEM_write_bio failed <%d: %s>", e.code, e.text.c_str());
        return -1;
    }
    return 0;
}

int ovktlsmaterial::_store(int dirfd) const {
    // Each file is replaced on its own; if a write fails midway, the folder holds files from two
    // sets, which _consistent rejects on the next start, and a new set is then generated.
    const std::pair<const char*, const std::string*> files[] = {{ca_file, &ca_cert},
                                                                {server_cert_file, &server_cert},
                                                                {server_key_file, &server_key},
                                                                {client_cert_file, &client_cert},
                                                                {client_key_file, &client_key}};
    for (const auto& [name, text] : files) {
        if (write_private_file(dirfd, name, *text) != 0) {
            OVK_LOG("write_private_file '%s' failed", name);
            return -1;
        }
    }
    // Syncing the folder makes the renames themselves durable, not only the file contents.
    if (::fsync(dirfd) != 0) {
        const int err = errno;
        OVK_LOG("fsync failed <%d: %s>", err, linux_process::errno_text(err).c_str());
        return -1;
    }
    return 0;
}

void ovktlsmaterial::_clear() {
    ca_cert.clear();
    server_cert.clear();
    server_key.clear();
    client_cert.clear();
    client_key.clear();
}

}  // namespace ovkcppnet
