// The OpenSSL I/O of the SMTP client's socket: send with MSG_NOSIGNAL (a peer that has gone never raises
// SIGPIPE) and recv, non-blocking, with the retry flags that make SSL_read/SSL_write ask to wait.
#include "ovksmtp/smtp_socket_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace ovkproduct {

namespace {

bool retryable(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

int descriptor(BIO* bio) {
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

}  // namespace

BIO* smtp_socket_bio::create(int fd) {
    const BIO_METHOD* method = _method();
    if (method == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    BIO_set_init(bio, 1);
    return bio;
}

const BIO_METHOD* smtp_socket_bio::_method() {
    // Made once and kept for the process's life, as OpenSSL's own methods are.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "smtp socket");
        if (m == nullptr) return m;
        BIO_meth_set_write(m, &smtp_socket_bio::_write);
        BIO_meth_set_read(m, &smtp_socket_bio::_read);
        BIO_meth_set_ctrl(m, &smtp_socket_bio::_ctrl);
        return m;
    }();
    return method;
}

int smtp_socket_bio::_write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(descriptor(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent < 0 && retryable(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

int smtp_socket_bio::_read(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t received = ::recv(descriptor(bio), data, static_cast<size_t>(length), 0);
    if (received < 0 && retryable(errno)) BIO_set_retry_read(bio);
    if (received == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return static_cast<int>(received);
}

long smtp_socket_bio::_ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        default:
            return 0;
    }
}

}  // namespace ovkproduct
