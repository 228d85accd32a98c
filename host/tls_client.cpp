// tls_client.cpp - TLS client connections over the layer's sockets
// (OpenSSL 3).
//
// Contract
//  - A context holds the trust (a CA file, or the system's store), an
//    optional client certificate and the session cache; it is made once per
//    system and shared by its threads.  Only TLS 1.2 and later are spoken.
//  - The server certificate is always verified: the chain to the trust,
//    and the name the caller gives, as a DNS name (with SNI) or as an IP
//    address (no SNI).  There is no way to switch that off.
//  - Every wait polls the socket with the caller's deadline; the transport
//    (tls_socket_bio.h) never blocks and never raises SIGPIPE.  The
//    handshake is bounded as a whole.
//  - TLS 1.3 lets the client finish its handshake before the server has
//    looked at the client certificate, so a refusal would only show at the
//    first read, after the request had gone.  When a certificate was asked
//    for and sent, the handshake therefore waits for the server's next
//    record (a session ticket, or the alert that refuses the certificate),
//    by the deadline and for as long as the handshake itself took, twice
//    over (at least kLeastVerdictWait, at most kMostVerdictWait): the
//    server's look at one certificate is no more work than the handshake
//    was.  A server that sends no ticket costs that wait and is taken to
//    have accepted.
//  - The end of the server's stream is clean only after its close_notify:
//    a TCP end without it is an end too (recv gives 0), but the connection
//    remembers it, so a caller can tell a cut answer from a whole one.
//  - A fatal error after the handshake (a renegotiation to a certificate
//    that does not verify, a record that does not decrypt) leaves its
//    reason with the connection, in the handshake's words.
//  - OpenSSL's error queue is per thread; each call clears it before it
//    starts and after it has read the reason, so nothing leaks into the
//    caller's next call.
//  - No exception leaves: every C entry catches at its edge.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "mtahost.h"
#include "socket_deadline.h"
#include "tls_session_cache.h"
#include "tls_socket_bio.h"

using mtahost::Deadline;
using mtahost::SessionCache;

struct zel_tls_context {
    SSL_CTX *ssl_context = nullptr;
    SessionCache sessions;

    ~zel_tls_context() { SSL_CTX_free(ssl_context); }
};

struct zel_tls {
    zel_tls_context *context = nullptr;
    SSL *ssl = nullptr;
    int sd = -1;
    std::string session_key;
    // False after a fatal error (no close_notify may follow one) and once
    // the close_notify has gone.
    bool sound = true;
    // A fatal error: the session must not be resumed.
    bool failed = false;
    // The server asked for the client certificate in this handshake.
    bool certificate_requested = false;
    // A session or ticket arrived on this connection.
    bool session_received = false;
    // The server's close_notify has been read.
    bool close_notified = false;
    // Why the connection failed after its handshake; empty while it has not.
    std::string failure;

    ~zel_tls()
    {
        // OpenSSL takes a connection freed before its close_notify for a
        // broken one and makes its session unusable, for every connection
        // that shares it from the cache.  Only a fatal error means that.
        if (ssl != nullptr && !failed && SSL_is_init_finished(ssl))
            SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_free(ssl);
    }
};

namespace {

// The bounds of the wait for the server's verdict on the client
// certificate (see the contract above).
constexpr std::chrono::milliseconds kLeastVerdictWait{50};
constexpr std::chrono::milliseconds kMostVerdictWait{2000};
constexpr int kVerdictWaitPerHandshake = 2;

// The largest plaintext of one TLS record.
constexpr size_t kRecordPlaintext = 16384;

void write_reason(char *reason, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
void write_reason(char *reason, size_t size, const char *format, ...)
{
    if (reason == nullptr || size == 0)
        return;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(reason, size, format, arguments);
    va_end(arguments);
}

// The reason of the earliest error on the queue, and the queue emptied.
std::string take_error_reason()
{
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0)
        return "unknown TLS error";
    const char *text = ERR_reason_error_string(error);
    if (text != nullptr)
        return text;
    char buffer[256];
    ERR_error_string_n(error, buffer, sizeof buffer);
    return buffer;
}

int session_arrived(SSL *ssl, SSL_SESSION *session)
{
    auto *tls = static_cast<zel_tls *>(SSL_get_app_data(ssl));
    if (tls == nullptr || !SSL_SESSION_is_resumable(session))
        return 0;
    tls->session_received = true;
    // 1 hands our reference to the cache; 0 leaves it to OpenSSL.
    return tls->context->sessions.keep(tls->session_key, session) ? 1 : 0;
}

// Called only when the server sends a CertificateRequest; it changes
// nothing, it only takes note.
int certificate_asked(SSL *ssl, void *)
{
    auto *tls = static_cast<zel_tls *>(SSL_get_app_data(ssl));
    if (tls != nullptr)
        tls->certificate_requested = true;
    return 1;
}

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

// Opens `path` once to tell a missing or unreadable file by its errno,
// which OpenSSL's own reason does not carry.
bool readable(const char *path, const char *what, char *reason, size_t reason_size)
{
    std::FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        const int error = errno;
        write_reason(reason, reason_size, "cannot open %s %s: %s", what, path, std::strerror(error));
        errno = error;
        return false;
    }
    std::fclose(file);
    return true;
}

bool load_trust(SSL_CTX *context, const char *ca_file, char *reason, size_t reason_size)
{
    if (empty(ca_file)) {
        if (SSL_CTX_set_default_verify_paths(context) == 1)
            return true;
        write_reason(reason, reason_size, "cannot load the system's trust store: %s", take_error_reason().c_str());
        errno = EPROTO;
        return false;
    }
    if (!readable(ca_file, "CA file", reason, reason_size))
        return false;
    if (SSL_CTX_load_verify_file(context, ca_file) == 1)
        return true;
    write_reason(reason, reason_size, "CA file %s holds no usable certificate: %s", ca_file,
                 take_error_reason().c_str());
    errno = EPROTO;
    return false;
}

bool load_client_certificate(SSL_CTX *context, const char *cert_file, const char *key_file, char *reason,
                             size_t reason_size)
{
    if (empty(cert_file)) {
        if (empty(key_file))
            return true;
        write_reason(reason, reason_size, "a client key (%s) needs a client certificate", key_file);
        errno = EINVAL;
        return false;
    }
    if (empty(key_file))
        key_file = cert_file;
    if (!readable(cert_file, "certificate file", reason, reason_size) ||
        !readable(key_file, "key file", reason, reason_size))
        return false;
    if (SSL_CTX_use_certificate_chain_file(context, cert_file) != 1) {
        write_reason(reason, reason_size, "certificate file %s is not usable: %s", cert_file,
                     take_error_reason().c_str());
        errno = EPROTO;
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(context, key_file, SSL_FILETYPE_PEM) != 1) {
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            write_reason(reason, reason_size, "key file %s does not match the certificate in %s", key_file, cert_file);
            errno = EPROTO;
            return false;
        }
        write_reason(reason, reason_size, "key file %s is not usable: %s", key_file, take_error_reason().c_str());
        errno = EPROTO;
        return false;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        ERR_clear_error();
        write_reason(reason, reason_size, "key file %s does not match the certificate in %s", key_file, cert_file);
        errno = EPROTO;
        return false;
    }
    return true;
}

zel_tls_context *new_context(const char *ca_file, const char *cert_file, const char *key_file, char *reason,
                             size_t reason_size)
{
    auto *context = new (std::nothrow) zel_tls_context;
    if (context == nullptr) {
        write_reason(reason, reason_size, "out of memory");
        errno = ENOMEM;
        return nullptr;
    }
    context->ssl_context = SSL_CTX_new(TLS_client_method());
    SSL_CTX *ssl = context->ssl_context;
    if (ssl == nullptr) {
        write_reason(reason, reason_size, "cannot make a TLS context: %s", take_error_reason().c_str());
        delete context;
        errno = ENOMEM;
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION);
    SSL_CTX_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    // A server that closes without close_notify is not ignored: OpenSSL
    // then reports the end as an error of its own, which `classify` takes
    // for an end that was not clean.
    SSL_CTX_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The cache is ours (one per key, shared by threads): OpenSSL's
    // internal one keys by session id and cannot be asked by daemon.
    SSL_CTX_set_session_cache_mode(ssl, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ssl, session_arrived);
    SSL_CTX_set_cert_cb(ssl, certificate_asked, nullptr);
    if (!load_trust(ssl, ca_file, reason, reason_size) ||
        !load_client_certificate(ssl, cert_file, key_file, reason, reason_size)) {
        const int error = errno;
        delete context;
        errno = error;
        return nullptr;
    }
    return context;
}

// "[::1]" is an IPv6 literal in brackets; the name is then "::1".
std::string bare_name(const char *name)
{
    const size_t length = std::strlen(name);
    if (length >= 2 && name[0] == '[' && name[length - 1] == ']')
        return std::string(name + 1, length - 2);
    return name;
}

bool is_address_literal(const std::string &name)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

bool expect_name(SSL *ssl, const std::string &name)
{
    if (is_address_literal(name))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, name.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
}

// What became of a TLS call.  After `failed` errno is EPROTO for a TLS
// error, or the socket's; after `failed` and `closed` the connection may
// send no close_notify.
enum class Outcome { done, wait_read, wait_write, closed, failed };

Outcome classify(zel_tls *tls, int result)
{
    switch (SSL_get_error(tls->ssl, result)) {
    case SSL_ERROR_NONE:
        return Outcome::done;
    case SSL_ERROR_WANT_READ:
        return Outcome::wait_read;
    case SSL_ERROR_WANT_WRITE:
        return Outcome::wait_write;
    case SSL_ERROR_ZERO_RETURN:
        tls->close_notified = true;
        return Outcome::closed;
    case SSL_ERROR_SYSCALL:
        tls->sound = false;
        if (errno == 0)
            return Outcome::closed; // the TCP stream ended
        tls->failed = true;
        return Outcome::failed;
    case SSL_ERROR_SSL:
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            tls->sound = false; // no close_notify may follow the cut
            return Outcome::closed;
        }
        [[fallthrough]];
    default:
        tls->sound = false;
        tls->failed = true;
        errno = EPROTO;
        return Outcome::failed;
    }
}

bool waits(Outcome outcome) { return outcome == Outcome::wait_read || outcome == Outcome::wait_write; }

// Wait for what OpenSSL wants; false with errno set when the deadline
// passed (`late` then) or poll failed.
bool wait_for_socket(const zel_tls *tls, Outcome want, const Deadline &deadline, int late)
{
    const int ready = mtahost::wait_for(tls->sd, want == Outcome::wait_read ? POLLIN : POLLOUT, deadline);
    if (ready > 0)
        return true;
    if (ready == 0)
        errno = late;
    return false;
}

constexpr const char *kClosedInHandshake = "the server closed the connection in the handshake";

// The reason of a handshake that `classify` found failed, with errno set.
std::string handshake_failure(zel_tls *tls)
{
    const int error = errno;
    const long verified = SSL_get_verify_result(tls->ssl);
    std::string reason;
    if (verified != X509_V_OK) {
        reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
    } else if (error != EPROTO) {
        reason = std::strerror(error);
    } else if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        reason = kClosedInHandshake;
    } else {
        reason = take_error_reason();
    }
    ERR_clear_error();
    errno = error;
    return reason;
}

// A TLS 1.3 server verifies the client certificate after the client's
// handshake is done; wait for the record that follows, a ticket or an
// alert.  True when the server has not refused.
bool certificate_accepted(zel_tls *tls, std::chrono::steady_clock::duration handshake_took, const Deadline &deadline,
                          std::string &reason)
{
    const auto wait = std::clamp<std::chrono::steady_clock::duration>(kVerdictWaitPerHandshake * handshake_took,
                                                                      kLeastVerdictWait, kMostVerdictWait);
    const auto bound = std::chrono::steady_clock::now() + wait;
    const auto bound_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(bound.time_since_epoch()).count();
    const Deadline verdict = Deadline::from_nanoseconds(std::min(bound_ns, deadline.nanoseconds()));
    char byte;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_peek(tls->ssl, &byte, 1);
        if (result > 0)
            return true;
        const Outcome kind = classify(tls, result);
        if (kind == Outcome::closed) {
            errno = ECONNRESET;
            reason = kClosedInHandshake;
            return false;
        }
        if (kind == Outcome::failed) {
            reason = handshake_failure(tls);
            return false;
        }
        if (tls->session_received)
            return true;
        if (!wait_for_socket(tls, kind, verdict, ETIMEDOUT))
            return errno == ETIMEDOUT; // a server that sends no ticket
    }
}

bool handshake(zel_tls *tls, const Deadline &deadline, std::string &reason)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_connect(tls->ssl);
        if (result == 1)
            break;
        const Outcome kind = classify(tls, result);
        if (waits(kind)) {
            if (wait_for_socket(tls, kind, deadline, ETIMEDOUT))
                continue;
            reason = errno == ETIMEDOUT ? "handshake timed out" : std::strerror(errno);
            return false;
        }
        if (kind == Outcome::closed) {
            errno = ECONNRESET;
            reason = kClosedInHandshake;
            return false;
        }
        reason = handshake_failure(tls);
        return false;
    }
    if (tls->certificate_requested && SSL_version(tls->ssl) >= TLS1_3_VERSION &&
        !certificate_accepted(tls, std::chrono::steady_clock::now() - start, deadline, reason))
        return false;
    return true;
}

zel_tls *connect_tls(zel_tls_context *context, int sd, const char *server_name, const char *session_key,
                     zel_deadline deadline, char *reason, size_t reason_size)
{
    if (context == nullptr || sd < 0 || empty(server_name)) {
        write_reason(reason, reason_size, "no server name to verify the certificate by");
        errno = EINVAL;
        return nullptr;
    }
    auto *tls = new (std::nothrow) zel_tls;
    if (tls == nullptr) {
        write_reason(reason, reason_size, "out of memory");
        errno = ENOMEM;
        return nullptr;
    }
    tls->context = context;
    tls->sd = sd;
    tls->session_key = empty(session_key) ? server_name : session_key;
    tls->ssl = SSL_new(context->ssl_context);
    BIO *bio = tls->ssl != nullptr ? mtahost::new_socket_bio(sd) : nullptr;
    if (bio == nullptr) {
        write_reason(reason, reason_size, "cannot make a TLS connection: %s", take_error_reason().c_str());
        delete tls;
        errno = ENOMEM;
        return nullptr;
    }
    SSL_set_bio(tls->ssl, bio, bio);
    SSL_set_app_data(tls->ssl, tls);
    if (!expect_name(tls->ssl, bare_name(server_name))) {
        write_reason(reason, reason_size, "cannot verify by the name %s: %s", server_name, take_error_reason().c_str());
        delete tls;
        errno = EINVAL;
        return nullptr;
    }
    SSL_SESSION *offered = context->sessions.take(tls->session_key);
    if (offered != nullptr) {
        SSL_set_session(tls->ssl, offered);
        SSL_SESSION_free(offered); // the SSL holds its own reference now
    }
    std::string why;
    if (!handshake(tls, Deadline::from_nanoseconds(deadline), why)) {
        const int error = errno;
        if (offered != nullptr)
            context->sessions.forget(tls->session_key, offered);
        write_reason(reason, reason_size, "%s", why.c_str());
        delete tls;
        ERR_clear_error();
        errno = error;
        return nullptr;
    }
    return tls;
}

// Write `length` bytes as one SSL_write, retried by the deadline.
bool write_all(zel_tls *tls, const char *data, size_t length, const Deadline &deadline)
{
    for (;;) {
        ERR_clear_error();
        errno = 0;
        size_t written = 0;
        const int result = SSL_write_ex(tls->ssl, data, length, &written);
        if (result == 1)
            return true;
        const Outcome kind = classify(tls, result);
        if (waits(kind)) {
            if (wait_for_socket(tls, kind, deadline, EAGAIN))
                continue;
            return false;
        }
        if (kind == Outcome::closed)
            errno = EPIPE;
        ERR_clear_error();
        return false;
    }
}

ssize_t send_parts(zel_tls *tls, const iovec *parts, int count, zel_deadline deadline, size_t *sent)
{
    size_t ignored = 0;
    size_t &total = sent != nullptr ? *sent : ignored;
    total = 0;
    constexpr int kMostParts = 8;
    if (tls == nullptr || count < 0 || count > kMostParts || (parts == nullptr && count > 0)) {
        errno = EINVAL;
        return -1;
    }
    const Deadline bound = Deadline::from_nanoseconds(deadline);
    // Small parts are gathered here so that a request of a few short
    // parts goes out as one record; a part of whole records is written
    // from where it lies.
    char gathered[kRecordPlaintext];
    size_t held = 0;
    auto flush = [&] {
        if (held == 0)
            return true;
        if (!write_all(tls, gathered, held, bound))
            return false;
        total += held;
        held = 0;
        return true;
    };
    for (int i = 0; i < count; i++) {
        const char *next = static_cast<const char *>(parts[i].iov_base);
        size_t left = parts[i].iov_len;
        while (left > 0) {
            if (held == 0 && left >= kRecordPlaintext) {
                const size_t whole = left - left % kRecordPlaintext;
                if (!write_all(tls, next, whole, bound))
                    return -1;
                total += whole;
                next += whole;
                left -= whole;
                continue;
            }
            const size_t taken = std::min(left, sizeof gathered - held);
            std::memcpy(gathered + held, next, taken);
            held += taken;
            next += taken;
            left -= taken;
            if (held == sizeof gathered && !flush())
                return -1;
        }
    }
    if (!flush())
        return -1;
    return static_cast<ssize_t>(total);
}

ssize_t receive(zel_tls *tls, void *data, size_t length, int flags, zel_deadline deadline)
{
    if (tls == nullptr || (data == nullptr && length > 0)) {
        errno = EINVAL;
        return -1;
    }
    if (length == 0)
        return 0;
    const Deadline bound = Deadline::from_nanoseconds(deadline);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        size_t got = 0;
        const int result =
            (flags & MSG_PEEK) ? SSL_peek_ex(tls->ssl, data, length, &got) : SSL_read_ex(tls->ssl, data, length, &got);
        if (result == 1)
            return static_cast<ssize_t>(got);
        const Outcome kind = classify(tls, result);
        if (kind == Outcome::closed)
            return 0;
        if (kind == Outcome::failed) {
            if (tls->failure.empty())
                tls->failure = handshake_failure(tls);
            ERR_clear_error();
            return -1;
        }
        if (flags & MSG_DONTWAIT) {
            errno = EAGAIN;
            return -1;
        }
        if (!wait_for_socket(tls, kind, bound, EAGAIN))
            return -1;
    }
}

void copy_text(char *target, size_t size, const char *text)
{
    std::snprintf(target, size, "%s", text != nullptr ? text : "");
}

void describe_certificate(const zel_tls *tls, zel_tls_description *description)
{
    X509 *certificate = SSL_get0_peer_certificate(tls->ssl);
    if (certificate == nullptr)
        return;
    BIO *text = BIO_new(BIO_s_mem());
    if (text != nullptr) {
        X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
        char *bytes = nullptr;
        const long length = BIO_get_mem_data(text, &bytes);
        const size_t kept = std::min(static_cast<size_t>(std::max(length, 0L)), sizeof description->subject - 1);
        std::memcpy(description->subject, bytes, kept);
        description->subject[kept] = '\0';
        BIO_free(text);
    }
    std::tm when{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &when) == 1)
        description->not_after = timegm(&when);
}

} // namespace

extern "C" {

MTAHOST_API zel_tls_context *zel_tls_context_new(const char *ca_file, const char *cert_file, const char *key_file,
                                                 char *reason, size_t reason_size)
{
    try {
        zel_tls_context *context = new_context(ca_file, cert_file, key_file, reason, reason_size);
        ERR_clear_error();
        return context;
    } catch (...) {
        write_reason(reason, reason_size, "out of memory");
        errno = ENOMEM;
        return nullptr;
    }
}

MTAHOST_API void zel_tls_context_free(zel_tls_context *context) { delete context; }

MTAHOST_API zel_tls *zel_tls_connect_by(zel_tls_context *context, int sd, const char *server_name,
                                        const char *session_key, zel_deadline deadline, char *reason,
                                        size_t reason_size)
{
    try {
        return connect_tls(context, sd, server_name, session_key, deadline, reason, reason_size);
    } catch (...) {
        write_reason(reason, reason_size, "out of memory");
        errno = ENOMEM;
        return nullptr;
    }
}

MTAHOST_API ssize_t zel_tls_send_parts_by(zel_tls *tls, const struct iovec *parts, int count, zel_deadline deadline,
                                          size_t *sent)
{
    return send_parts(tls, parts, count, deadline, sent);
}

MTAHOST_API ssize_t zel_tls_recv_by(zel_tls *tls, void *data, size_t length, int flags, zel_deadline deadline)
{
    return receive(tls, data, length, flags, deadline);
}

MTAHOST_API void zel_tls_close_notify(zel_tls *tls)
{
    if (tls == nullptr || !tls->sound)
        return;
    // One attempt: the transport never waits, and a close_notify that does
    // not fit in the socket now is not worth holding the message for.
    ERR_clear_error();
    SSL_shutdown(tls->ssl);
    ERR_clear_error();
    tls->sound = false;
}

MTAHOST_API void zel_tls_free(zel_tls *tls) { delete tls; }

MTAHOST_API int zel_tls_close_notified(const zel_tls *tls) { return tls != nullptr && tls->close_notified ? 1 : 0; }

MTAHOST_API const char *zel_tls_failure(const zel_tls *tls) { return tls != nullptr ? tls->failure.c_str() : ""; }

MTAHOST_API int zel_tls_describe(const zel_tls *tls, zel_tls_description *description)
{
    if (tls == nullptr || description == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *description = zel_tls_description{};
    copy_text(description->protocol, sizeof description->protocol, SSL_get_version(tls->ssl));
    copy_text(description->cipher, sizeof description->cipher, SSL_get_cipher_name(tls->ssl));
    describe_certificate(tls, description);
    description->resumed = SSL_session_reused(tls->ssl) ? 1 : 0;
    return 0;
}

} // extern "C"
