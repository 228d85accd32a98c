// The canned daemon over TLS: a client that verifies it by the private CA
// and the server name gets its answer, resumes the session of the ticket
// it kept, and sees the close_notify and then the daemon's FIN, so the
// TIME_WAIT is the daemon's; a client that speaks no TLS is counted as a
// failed handshake, so the benchmark's resumed and broken counts mean what
// they say.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <memory>

#include "canned_daemon.h"
#include "daemon_test_client.h"
#include "floor_client.h"
#include "host_message.h"
#include "process_census.h"
#include "tls_acceptor.h"

namespace {

using daemon_test::connect_to;
using daemon_test::settled;

struct ContextFree {
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
struct SessionFree {
    void operator()(SSL_SESSION *session) const { SSL_SESSION_free(session); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// What one exchange over TLS showed the client.
struct Exchange {
    bool verified = false;        // the handshake completed, the certificate checked
    bool resumed = false;         // with the session offered
    std::string answer;           // up to the close_notify
    bool close_notify = false;    // the answer ended with one
    bool fin_after_close = false; // and the TCP stream ended after it
    Session session;              // the latest one the daemon sent
};

// One request as the plug-in sends it: no half-close, the answer read to
// the close_notify, then the TCP end awaited before the close.
Exchange exchange(std::uint16_t port, SSL_CTX *context, const std::string &request, SSL_SESSION *offer)
{
    Exchange seen;
    const int fd = connect_to(port);
    if (fd < 0)
        return seen;
    load::Ssl ssl(SSL_new(context));
    SSL_set_fd(ssl.get(), fd);
    SSL_set1_host(ssl.get(), load::PrivatePki::kServerName);
    SSL_set_tlsext_host_name(ssl.get(), load::PrivatePki::kServerName);
    if (offer != nullptr)
        SSL_set_session(ssl.get(), offer);
    seen.verified = SSL_connect(ssl.get()) == 1 && SSL_get_verify_result(ssl.get()) == X509_V_OK;
    if (seen.verified && SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
        seen.resumed = SSL_session_reused(ssl.get()) == 1;
        char buffer[256];
        int n = 0;
        for (int reads = 0; reads < 100 && (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0; reads++)
            seen.answer.append(buffer, static_cast<std::size_t>(n));
        seen.close_notify = n == 0 && SSL_get_error(ssl.get(), n) == SSL_ERROR_ZERO_RETURN;
        seen.fin_after_close = seen.close_notify && read(fd, buffer, sizeof buffer) == 0;
        seen.session.reset(SSL_get1_session(ssl.get()));
        // Freed with no close_notify of its own, OpenSSL would take the
        // connection for a broken one and spoil its session; the plug-in
        // marks it shut down the same way.
        SSL_set_shutdown(ssl.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
    ssl.reset();
    close(fd);
    return seen;
}

TEST(TlsCannedDaemon, AnswersAVerifyingClientThatResumesItsTicketAndItsFinGoesFirst)
{
    const load::TlsAcceptor acceptor;
    ASSERT_FALSE(acceptor.ca_file().empty()) << acceptor.failure();
    const load::CannedDaemon daemon(2, &acceptor);
    ASSERT_NE(daemon.port(), 0) << daemon.failure();
    std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    ASSERT_EQ(SSL_CTX_load_verify_file(context.get(), acceptor.ca_file().c_str()), 1);
    const std::string request = compare::spamc_request(load::make_message(4096));

    const Exchange first = exchange(daemon.port(), context.get(), request, nullptr);
    ASSERT_TRUE(first.verified);
    EXPECT_FALSE(first.resumed);
    EXPECT_TRUE(first.answer.starts_with("SPAMD/1.1 0 EX_OK\r\n")) << first.answer;
    EXPECT_TRUE(first.close_notify);
    EXPECT_TRUE(first.fin_after_close);
    ASSERT_TRUE(first.session);
    EXPECT_EQ(SSL_SESSION_get_protocol_version(first.session.get()), TLS1_3_VERSION);

    const Exchange second = exchange(daemon.port(), context.get(), request, first.session.get());
    ASSERT_TRUE(second.verified);
    EXPECT_TRUE(second.resumed) << "the ticket of the first connection resumes the session";
    EXPECT_EQ(second.answer, first.answer);
    EXPECT_TRUE(second.fin_after_close);

    const load::CannedDaemon::Counts counts = settled(daemon, 2);
    EXPECT_EQ(counts.answered, 2u);
    EXPECT_EQ(counts.handshakes, 2u);
    EXPECT_EQ(counts.resumed, 1u);
    EXPECT_EQ(counts.broken(), 0u) << load::CannedDaemon::describe_broken(counts);
    EXPECT_EQ(load::take_census(daemon.port()).client_time_wait, 0)
        << "a client that waits for the daemon's FIN keeps no TIME_WAIT";
}

TEST(TlsCannedDaemon, CountsAClientThatSpeaksNoTlsAsAFailedHandshake)
{
    const load::TlsAcceptor acceptor;
    ASSERT_FALSE(acceptor.ca_file().empty()) << acceptor.failure();
    const load::CannedDaemon daemon(1, &acceptor);
    ASSERT_NE(daemon.port(), 0) << daemon.failure();

    const int fd = connect_to(daemon.port());
    ASSERT_GE(fd, 0);
    const std::string plain = "CHECK SPAMC/1.2\r\nContent-length: 5\r\n\r\nhello";
    ASSERT_EQ(send(fd, plain.data(), plain.size(), MSG_NOSIGNAL), static_cast<ssize_t>(plain.size()));
    char answer[256];
    std::string got;
    for (ssize_t n = 0; got.size() < sizeof answer && (n = read(fd, answer, sizeof answer)) > 0;)
        got.append(answer, static_cast<std::size_t>(n));
    close(fd);
    EXPECT_EQ(got.find("SPAMD/"), std::string::npos) << "no answer in the clear: " << got;

    const load::CannedDaemon::Counts counts = settled(daemon, 1);
    EXPECT_EQ(counts.answered, 0u);
    EXPECT_EQ(counts.handshakes, 0u);
    EXPECT_EQ(counts.failed_handshake, 1u);
    EXPECT_EQ(load::CannedDaemon::describe_broken(counts),
              "1 broken connections (reset 0, cut short 0, malformed 0, answer unsent 0, failed handshake 1)");
}

} // namespace
