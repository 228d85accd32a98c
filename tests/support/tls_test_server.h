// tls_test_server.h - an in-process TLS server on loopback for the TLS
// client's tests.
//
// It listens on 127.0.0.1 at a port of the system's choice, accepts up to
// `connections` connections one after the other and, on each, makes the
// handshake with its certificate (and, when a client CA is named, demands
// a client certificate from it).  After a good handshake it reads until a
// line feed or the client's end, counting the TLS records it came in,
// echoes what it read (or sends the setup's answer), sends close_notify and
// closes.  The setup can make it a worse peer: one that cuts the stream
// without close_notify, holds the connection open, waits for the client's
// close_notify before its TCP close (as stunnel does), sends no session
// ticket, or renegotiates to another certificate before it answers.
//
// Bounds: every receive waits at most a few seconds, and the server stops
// accepting once `lifetime` has passed; the destructor joins its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mtahost.hpp"

namespace testing_support {

struct TlsServerSetup {
    std::string cert_file;
    std::string key_file;
    std::string client_ca_file; // non-empty: a client certificate from it is required
    int max_version = 0;        // 0: any; e.g. TLS1_2_VERSION to pin the version
    // How long the TCP close waits after close_notify, as on a network
    // where the two arrive apart.
    std::chrono::milliseconds close_delay{0};
    std::string answer{};                   // non-empty: sent in place of the echo
    bool close_notify = true;               // false: the TCP close alone, a cut stream
    bool await_client_close_notify = false; // after its own, as stunnel does
    std::chrono::milliseconds hold_open{0}; // after the answer, before any close
    bool session_tickets = true;            // false: TLS 1.3 with no ticket sent
    // Non-empty: after the request, switch to this certificate and key and
    // renegotiate (TLS 1.2 only) before the answer.
    std::string renegotiate_cert_file{};
    std::string renegotiate_key_file{};
};

// What one connection showed the server.
struct TlsServed {
    bool handshake_ok = false;
    bool resumed = false;
    std::string received;             // the plaintext up to and including the line feed
    int records = 0;                  // the TLS records it arrived in
    bool client_close_notify = false; // the client's close_notify came (await_client_close_notify)
};

class TlsTestServer {
public:
    explicit TlsTestServer(TlsServerSetup setup, int connections = 1,
                           std::chrono::seconds lifetime = std::chrono::seconds(20));
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer &) = delete;
    TlsTestServer &operator=(const TlsTestServer &) = delete;

    uint16_t port() const { return port_; }
    // Wait (within the lifetime) until `count` connections are done and
    // return what they showed.
    std::vector<TlsServed> served(std::size_t count);

private:
    void run(int connections);
    TlsServed serve(int client);

    TlsServerSetup setup_;
    mtahost::Descriptor listener_;
    uint16_t port_ = 0;
    std::chrono::steady_clock::time_point end_;
    void *context_ = nullptr; // SSL_CTX, kept out of this header
    std::mutex mutex_;
    std::vector<TlsServed> served_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A PKI made by tests/support/make_test_pki.sh in a private directory for
// the life of the process; its files by name ("ca.crt", "server.key").
std::string test_pki_file(const std::string &name);

} // namespace testing_support
