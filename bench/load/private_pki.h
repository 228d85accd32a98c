// private_pki.h - a certificate authority made for one benchmark run and a
// server certificate it signed, so that a TLS client can verify the
// canned daemon as it would verify spamd.
//
// Both keys are P-256, made afresh with OpenSSL; nothing is read from
// disk.  The server certificate names kServerName as a DNS name and
// 127.0.0.1 as an address, and is valid from an hour ago for a day.  The
// CA's certificate is also written, in PEM, to a file in /tmp (ca_file(),
// for the client's trust), which is removed when the owner goes.  A PKI
// that could not be made has an empty ca_file() and failure() says why.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace load {

struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

class PrivatePki {
public:
    static constexpr const char *kServerName = "localhost";

    PrivatePki();
    ~PrivatePki();
    PrivatePki(const PrivatePki &) = delete;
    PrivatePki &operator=(const PrivatePki &) = delete;

    const std::string &ca_file() const { return ca_file_; }
    const std::string &failure() const { return failure_; }
    X509 *server_certificate() const { return server_certificate_.get(); }
    EVP_PKEY *server_key() const { return server_key_.get(); }

private:
    Key ca_key_;
    Certificate ca_certificate_;
    Key server_key_;
    Certificate server_certificate_;
    std::string ca_file_;
    std::string failure_;
};

} // namespace load
