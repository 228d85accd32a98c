// tls_acceptor.cpp - one SSL_CTX, TLS 1.3 with tickets.
#include "tls_acceptor.h"

#include <openssl/err.h>

namespace load {

TlsAcceptor::TlsAcceptor()
{
    // pki_ is a member, so it has already been built when this body runs; its reason is passed on
    // as the acceptor's own.
    if (!pki_.failure().empty()) {
        failure_ = pki_.failure();
        return;
    }
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    // The key check compares the certificate and key already loaded, so it must follow both.
    const bool good = context != nullptr && SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1 &&
                      SSL_CTX_use_certificate(context, pki_.server_certificate()) == 1 &&
                      SSL_CTX_use_PrivateKey(context, pki_.server_key()) == 1 &&
                      SSL_CTX_check_private_key(context) == 1;
    if (!good) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        ERR_clear_error();
        failure_ = std::string("TLS server context: ") + reason;
        SSL_CTX_free(context);
        return;
    }
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // A client that closes without close_notify after its answer is no
    // fault of this daemon's.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Stored only when fully configured: until then ca_file() is empty and accept_on() returns
    // null.
    context_ = context;
}

TlsAcceptor::~TlsAcceptor() { SSL_CTX_free(context_); }

Ssl TlsAcceptor::accept_on(int fd) const
{
    if (context_ == nullptr)
        return {};
    Ssl ssl(SSL_new(context_));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        // OpenSSL's error queue belongs to the thread, and a leftover entry could make
        // SSL_get_error misjudge the worker's next connection.
        ERR_clear_error();
        return {};
    }
    // Only picks the server role; the handshake itself happens when the caller first drives the
    // connection.
    SSL_set_accept_state(ssl.get());
    return ssl;
}

} // namespace load
