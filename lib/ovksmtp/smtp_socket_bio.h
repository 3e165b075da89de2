// The OpenSSL I/O of the SMTP client's socket: send with MSG_NOSIGNAL (a peer that has gone never raises
// SIGPIPE) and recv, non-blocking, with the retry flags that make SSL_read/SSL_write ask to wait.
#pragma once

#include <openssl/bio.h>

namespace ovkproduct {

class smtp_socket_bio {
  public:
    smtp_socket_bio() = delete;

    // A new BIO over fd, which stays owned by the caller; null on failure. Any thread.
    static BIO* create(int fd);

  private:
    static const BIO_METHOD* _method();
    static int _write(BIO* bio, const char* data, int length);
    static int _read(BIO* bio, char* data, int length);
    static long _ctrl(BIO* bio, int command, long number, void* pointer);
};

}  // namespace ovkproduct
