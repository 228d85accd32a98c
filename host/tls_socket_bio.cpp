// tls_socket_bio.cpp - a BIO method over a socket descriptor that sends
// with MSG_NOSIGNAL and never waits.
//
// A receive or send that finds nothing to do sets the retry flag, which
// OpenSSL turns into SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE; the end
// of the stream is flagged so that BIO_eof tells it from an error.
#include "tls_socket_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>

namespace mtahost {

namespace {

int descriptor_of(BIO *bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

int socket_write(BIO *bio, const char *data, int length)
{
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = send(descriptor_of(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (would_block(errno))
            BIO_set_retry_write(bio);
        return -1;
    }
}

int socket_read(BIO *bio, char *data, int length)
{
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = recv(descriptor_of(bio), data, static_cast<size_t>(length), MSG_DONTWAIT);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0) {
            if (length > 0)
                BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (would_block(errno))
            BIO_set_retry_read(bio);
        return -1;
    }
}

int socket_puts(BIO *bio, const char *text)
{
    size_t length = 0;
    while (text[length] != '\0' && length < INT_MAX)
        length++;
    return socket_write(bio, text, static_cast<int>(length));
}

long socket_ctrl(BIO *bio, int command, long, void *)
{
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1; // every write goes straight to the socket
    case BIO_CTRL_EOF:
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
        return 0;
    }
}

int socket_create(BIO *bio)
{
    BIO_set_init(bio, 0);
    return 1;
}

int socket_destroy(BIO *) { return 1; } // the descriptor is the caller's

// One method for the process, made on first use and kept to the end, as
// OpenSSL keeps its own.
BIO_METHOD *socket_method()
{
    static BIO_METHOD *method = nullptr;
    static std::once_flag made;
    std::call_once(made, [] {
        BIO_METHOD *fresh =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "mtahost socket");
        if (fresh == nullptr)
            return;
        if (BIO_meth_set_write(fresh, socket_write) != 1 || BIO_meth_set_read(fresh, socket_read) != 1 ||
            BIO_meth_set_puts(fresh, socket_puts) != 1 || BIO_meth_set_ctrl(fresh, socket_ctrl) != 1 ||
            BIO_meth_set_create(fresh, socket_create) != 1 || BIO_meth_set_destroy(fresh, socket_destroy) != 1) {
            BIO_meth_free(fresh);
            return;
        }
        method = fresh;
    });
    return method;
}

} // namespace

BIO *new_socket_bio(int sd)
{
    BIO_METHOD *method = socket_method();
    if (method == nullptr)
        return nullptr;
    BIO *bio = BIO_new(method);
    if (bio == nullptr)
        return nullptr;
    BIO_set_data(bio, reinterpret_cast<void *>(static_cast<std::intptr_t>(sd)));
    BIO_set_init(bio, 1);
    return bio;
}

} // namespace mtahost
