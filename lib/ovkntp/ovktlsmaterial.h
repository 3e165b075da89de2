// The program's own TLS material: a CA and the server and client certificates it issued, with their keys,
// generated per user on first use and loaded from the user's configuration folder on later starts.
#pragma once

#include <string>

namespace ovkcppnet {

class ovktlsmaterial {
  public:
    // PEM texts; the keys are unencrypted PKCS#8. Empty until load_or_create succeeded.
    std::string ca_cert;
    std::string server_cert;
    std::string server_key;
    std::string client_cert;
    std::string client_key;

    // Loads the set kept in dir; a missing, damaged or mismatched set is generated anew and stored there
    // (directory 0700, files 0600, never through a symbolic link). 0, or -1 after logging.
    // Any thread; processes sharing dir are serialised by a lock on it.
    int load_or_create(const std::string& dir);
    // $XDG_CONFIG_HOME/zandrel/tls; empty when the configuration folder cannot be made.
    static std::string default_dir();
    // The RFC 7919 ffdhe2048 group as a PKCS#3 PEM block.
    static const std::string& dh_params_pem();

  private:
    int _load(int dirfd);
    bool _consistent() const;
    int _create();
    int _store(int dirfd) const;
    void _clear();
};

}  // namespace ovkcppnet
