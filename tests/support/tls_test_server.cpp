// tls_test_server.cpp - the in-process TLS server of the TLS client's tests.
#include "tls_test_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "loopback_socket.h"
#include "test_support.h"

namespace testing_support {

namespace {

// Applies to a single receive or send on a client's socket, not to the whole connection.
constexpr int kReceiveSeconds = 5;

SSL_CTX *make_context(const TlsServerSetup &setup)
{
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr)
        return nullptr;
    if (setup.max_version != 0)
        SSL_CTX_set_max_proto_version(context, setup.max_version);
    if (SSL_CTX_use_certificate_chain_file(context, setup.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, setup.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    if (!setup.client_ca_file.empty()) {
        SSL_CTX_load_verify_file(context, setup.client_ca_file.c_str());
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    if (!setup.session_tickets)
        SSL_CTX_set_num_tickets(context, 0);
    static const unsigned char kContextId[] = "mtacli tests";
    SSL_CTX_set_session_id_context(context, kContextId, sizeof kContextId - 1);
    return context;
}

} // namespace

TlsTestServer::TlsTestServer(TlsServerSetup setup, int connections, std::chrono::seconds lifetime)
    : setup_(std::move(setup)), listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      end_(std::chrono::steady_clock::now() + lifetime)
{
    // Uses the member, since the parameter was moved into it. On the early returns below port_ is
    // 0 and no thread runs, which a test can see from port().
    context_ = make_context(setup_);
    if (context_ == nullptr || !listener_.is_open())
        return;
    port_ = bind_to_loopback(listener_.get());
    if (port_ == 0 || listen(listener_.get(), 8) != 0) {
        port_ = 0;
        return;
    }
    thread_ = std::thread([this, connections] { run(connections); });
}

TlsTestServer::~TlsTestServer()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    // Freed after the join, because the thread creates its SSL objects from this context.
    SSL_CTX_free(static_cast<SSL_CTX *>(context_));
}

void TlsTestServer::run(int connections)
{
    // OpenSSL's socket BIO writes with write(): a client that has gone
    // would raise SIGPIPE.  Blocked on this thread, it stays pending there.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (int i = 0; i < connections && !stop_; i++) {
        int client = -1;
        // Leaves client at -1 when the server stops, the lifetime ends or accept fails, and the
        // outer loop then gives up the remaining connections.
        while (!stop_ && std::chrono::steady_clock::now() < end_) {
            pollfd entry{listener_.get(), POLLIN, 0};
            if (poll(&entry, 1, 20) == 1) {
                client = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                break;
            }
        }
        if (client < 0)
            break;
        mtahost::Descriptor owned(client);
        timeval bound{kReceiveSeconds, 0};
        // SSL_accept, SSL_read and SSL_write block on this socket; the time-outs keep a silent
        // client from holding the thread, and with it the destructor's join, forever.
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        // Served before the lock is taken, so served() can look at earlier results meanwhile.
        TlsServed served = serve(client);
        std::lock_guard<std::mutex> hold(mutex_);
        served_.push_back(std::move(served));
    }
    listener_.reset(); // a further connect is refused
}

TlsServed TlsTestServer::serve(int client)
{
    TlsServed served;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(static_cast<SSL_CTX *>(context_)), SSL_free);
    if (!ssl)
        return served;
    SSL_set_fd(ssl.get(), client);
    if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return served;
    }
    served.handshake_ok = true;
    served.resumed = SSL_session_reused(ssl.get()) == 1;
    char buffer[1 << 15];
    while (served.received.find('\n') == std::string::npos) {
        const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        served.records++;
        served.received.append(buffer, static_cast<size_t>(n));
    }
    if (!setup_.renegotiate_cert_file.empty()) {
        // The client answers the HelloRequest within its next read; the
        // server's read drives the new handshake, which the client's
        // refusal of the certificate ends.
        SSL_use_certificate_chain_file(ssl.get(), setup_.renegotiate_cert_file.c_str());
        SSL_use_PrivateKey_file(ssl.get(), setup_.renegotiate_key_file.c_str(), SSL_FILETYPE_PEM);
        // A full handshake, so that the new certificate is shown: a
        // client answers a HelloRequest by offering the session to resume.
        SSL_set_options(ssl.get(), SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
        if (SSL_renegotiate(ssl.get()) == 1 && SSL_do_handshake(ssl.get()) == 1)
            SSL_read(ssl.get(), buffer, sizeof buffer);
        ERR_clear_error();
        return served;
    }
    const std::string &answer = setup_.answer.empty() ? served.received : setup_.answer;
    if (!answer.empty())
        SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
    if (setup_.hold_open.count() > 0)
        std::this_thread::sleep_for(setup_.hold_open);
    if (setup_.close_notify)
        SSL_shutdown(ssl.get());
    if (setup_.await_client_close_notify) {
        // Until the client's close_notify or its close, at most a receive
        // time-out: the TCP close waits for it.
        const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        served.client_close_notify = n <= 0 && SSL_get_error(ssl.get(), n) == SSL_ERROR_ZERO_RETURN;
    }
    ERR_clear_error();
    if (setup_.close_delay.count() > 0)
        std::this_thread::sleep_for(setup_.close_delay);
    return served;
}

// Returns a copy, which may hold fewer than `count` entries once the lifetime has passed, so
// callers must check its size. Asking for more connections than will be served waits until then.
std::vector<TlsServed> TlsTestServer::served(std::size_t count)
{
    while (std::chrono::steady_clock::now() < end_) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (served_.size() >= count)
                return served_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> hold(mutex_);
    return served_;
}

std::string test_pki_file(const std::string &name)
{
    // The initializer runs once, on the first call, even when threads call together; later calls
    // reuse the same files.
    static TempDir *pki = [] {
        auto *dir = new TempDir; // kept to the end of the process; removed at exit
        const std::string command =
            std::string("sh " MTACLI_SOURCE_DIR "/tests/support/make_test_pki.sh ") + dir->path() + "/pki";
        // A failed run leaves files missing; each test then names the one
        // it could not load.
        (void)std::system(command.c_str());
        return dir;
    }();
    // A static pointer alone would not delete its directory, so this object's destructor does it
    // at normal exit.
    static struct Remover {
        ~Remover() { delete pki; }
    } remover;
    return pki->path() + "/pki/" + name;
}

} // namespace testing_support
