// tls_acceptor.h - the server side of TLS for the canned daemon: a
// context over a private PKI made at construction, shared by every worker
// thread.
//
// Only TLS 1.3 is spoken, with its session tickets on (OpenSSL's stateless
// tickets, sealed by a key of this context), so a client that keeps the
// latest ticket resumes its session on the next connection; nothing asks
// for a client certificate.  OpenSSL's own server session cache is off:
// tickets carry the session, and a cache would only add a lock to every
// handshake.  A client verifies the daemon with the CA in ca_file() and
// the name PrivatePki::kServerName (or 127.0.0.1).  An acceptor that could
// not be made has an empty ca_file() and failure() says why.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "private_pki.h"

namespace load {

struct SslFree {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};
using Ssl = std::unique_ptr<SSL, SslFree>;

class TlsAcceptor {
public:
    TlsAcceptor();
    ~TlsAcceptor();
    TlsAcceptor(const TlsAcceptor &) = delete;
    TlsAcceptor &operator=(const TlsAcceptor &) = delete;

    const std::string &ca_file() const { return context_ != nullptr ? pki_.ca_file() : no_file_; }
    const std::string &failure() const { return failure_; }

    // A server-side connection over the non-blocking socket `fd`, not yet
    // handshaken; null when OpenSSL cannot make one.  The socket stays the
    // caller's.
    Ssl accept_on(int fd) const;

private:
    PrivatePki pki_;
    SSL_CTX *context_ = nullptr;
    std::string failure_;
    const std::string no_file_;
};

} // namespace load
