// The host layer's TLS client against an in-process TLS server: what it
// verifies, what each failure says, the bytes both ways, resumption.
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_socket.h"
#include "mtahost.hpp"
#include "scripted_daemon.h"
#include "tls_test_server.h"

namespace {

using testing_support::ScriptedDaemon;
using testing_support::test_pki_file;
using testing_support::TlsServerSetup;
using testing_support::TlsTestServer;
using namespace std::chrono_literals;

// Deleter for the owning pointer below. unique_ptr skips it for a null pointer, so a failed
// zel_tls_context_new frees nothing. In the tests the context is declared before the connections
// made from it and so is destroyed after them.
struct ContextFree {
    void operator()(zel_tls_context *context) const { zel_tls_context_free(context); }
};
struct TlsFree {
    void operator()(zel_tls *tls) const { zel_tls_free(tls); }
};
using Context = std::unique_ptr<zel_tls_context, ContextFree>;
using Tls = std::unique_ptr<zel_tls, TlsFree>;

// Null turns into an empty string here, so server_with can hand on an absent client CA as an empty
// path. make_context has to tell the two apart itself and passes a real null to the host layer.
std::string pki(const char *name) { return name == nullptr ? std::string() : test_pki_file(name); }

// Builds a client context from file names in the test PKI. A null name reaches zel_tls_context_new
// as null, not as an empty path. On failure the result is empty and errno is left for the caller,
// who must read it before making other calls.
Context make_context(const char *ca, const char *cert = nullptr, const char *key = nullptr,
                     std::string *reason = nullptr)
{
    char text[256] = "";
    // Named strings, because the c_str() pointers handed over below must stay valid for the whole
    // call.
    const std::string ca_path = pki(ca), cert_path = pki(cert), key_path = pki(key);
    zel_tls_context *context = zel_tls_context_new(ca ? ca_path.c_str() : nullptr, cert ? cert_path.c_str() : nullptr,
                                                   key ? key_path.c_str() : nullptr, text, sizeof text);
    // Copied on success as well, so a caller that reuses one string never sees the reason of an
    // earlier call.
    if (reason != nullptr)
        *reason = text;
    return Context(context);
}

TlsServerSetup server_with(const char *cert, const char *client_ca = nullptr, int max_version = 0)
{
    const std::string name = cert;
    return {pki((name + ".crt").c_str()), pki((name + ".key").c_str()), pki(client_ca), max_version};
}

// One TCP connect to 127.0.0.1:port, then the handshake by `seconds`.
struct Connection {
    // Declared before tls on purpose of order: members are destroyed in reverse, so the TLS object
    // is freed while its descriptor is still open.
    mtahost::Descriptor socket{zel_socket(AF_INET, SOCK_STREAM, 0)};
    Tls tls;
    int error = 0;
    std::string reason;

    // The constructor never asserts. It leaves the outcome in tls, error and reason, and each test
    // must check tls before it calls send or read_to_end.
    Connection(zel_tls_context *context, uint16_t port, const char *name, int seconds = 5)
    {
        // Without a TCP connection tls stays null and error stays 0, so the reason alone tells
        // this apart from a failed handshake.
        if (!testing_support::connect_to_loopback(socket.get(), port)) {
            reason = "no TCP connect";
            return;
        }
        // A failure that writes no reason shows up as "unset" rather than as an empty text.
        char text[256] = "unset";
        errno = 0;
        // The handshake's time starts here, after the TCP connect. The name is the one to verify
        // and plays no part in where the socket connects.
        tls.reset(
            zel_tls_connect_by(context, socket.get(), name, nullptr, zel_deadline_after(seconds), text, sizeof text));
        // Saved before anything else runs, since later library calls may change errno.
        error = errno;
        if (!tls)
            reason = text;
    }

    // Everything the server sends until its close_notify, by a deadline.
    std::string read_to_end()
    {
        // An end and an error both stop the loop and return what came before, so callers compare
        // the whole text to notice a cut. One who must know how the stream ended asks
        // zel_tls_close_notified or zel_tls_failure afterwards.
        std::string got;
        // One deadline for all reads together: a server that trickles bytes cannot stretch it to
        // five seconds a read.
        const zel_deadline deadline = zel_deadline_after(5);
        char buffer[4096];
        // Bounds the loop at 1000 x 4096 bytes, about 4 MB, far above the 40,037 bytes of the
        // longest echo here.
        for (int reads = 0; reads < 1000; reads++) {
            const ssize_t n = zel_tls_recv_by(tls.get(), buffer, sizeof buffer, 0, deadline);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    // Sends all parts in one gathered call. The vector only borrows the strings' memory, so the
    // parts must outlive the call. An empty part becomes an entry of length zero.
    bool send(const std::vector<std::string> &parts)
    {
        std::vector<iovec> vector;
        // iovec has a non-const base pointer even for sending, hence the cast.
        for (const std::string &part : parts)
            vector.push_back({const_cast<char *>(part.data()), part.size()});
        size_t sent = 0;
        return zel_tls_send_parts_by(tls.get(), vector.data(), static_cast<int>(vector.size()), zel_deadline_after(5),
                                     &sent) >= 0;
    }
};

TEST(HostTls, TheHandshakeVerifiesTheChainAndTheNameAndSaysWhyItFails)
{
    struct Case {
        const char *name;
        const char *server_cert;
        const char *trust;
        const char *server_name;
        const char *want_reason; // null: the handshake succeeds
    };
    // Rows differ from the first in the certificate shown, the CA trusted or the name asked for.
    // The same "server" certificate passes under ca.crt and fails under other-ca.crt, so it is the
    // trust that decides.
    const Case cases[] = {
        {"a certificate from the trusted CA, by DNS name", "server", "ca.crt", "localhost", nullptr},
        {"the same, by its IPv4 address", "server", "ca.crt", "127.0.0.1", nullptr},
        {"an IPv6 literal in brackets is checked as an address", "server", "ca.crt", "[::1]", nullptr},
        {"a CA that is not trusted", "rogue", "ca.crt", "localhost",
         "certificate verify failed: unable to get local issuer certificate"},
        {"trust in another CA alone", "server", "other-ca.crt", "localhost",
         "certificate verify failed: unable to get local issuer certificate"},
        {"an expired certificate", "expired", "ca.crt", "localhost",
         "certificate verify failed: certificate has expired"},
        {"a name the certificate does not carry", "server", "ca.crt", "mail.example",
         "certificate verify failed: hostname mismatch"},
        {"a partial wildcard is not matched against a name", "server", "ca.crt", "localhost.example",
         "certificate verify failed: hostname mismatch"},
        {"an address the certificate does not carry", "server", "ca.crt", "127.0.0.2",
         "certificate verify failed: IP address mismatch"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Context context = make_context(c.trust);
        ASSERT_TRUE(context);
        TlsTestServer server(server_with(c.server_cert));
        // Every row connects to 127.0.0.1. A name such as mail.example is never looked up, only
        // compared with the certificate.
        Connection connection(context.get(), server.port(), c.server_name);
        if (c.want_reason == nullptr) {
            EXPECT_TRUE(connection.tls) << connection.reason;
            continue;
        }
        EXPECT_FALSE(connection.tls);
        // The whole text is compared here, so a change of OpenSSL's wording for a verification
        // error breaks these rows.
        EXPECT_EQ(connection.reason, c.want_reason);
        EXPECT_EQ(connection.error, EPROTO);
    }
}

TEST(HostTls, AClientCertificateIsSentAndARefusalShowsAtTheConnect)
{
    struct Case {
        const char *name;
        const char *cert; // the client's, null for none
        const char *key;
        int max_version;
        const char *want_reason_part; // null: accepted
    };
    // Both versions are run because the refusal arrives at different points. In TLS 1.2 the server
    // checks the client certificate before the handshake completes, while in TLS 1.3 the client
    // can be finished first. A missing certificate also has a different alert in each.
    const Case cases[] = {
        {"a certificate from the server's client CA, TLS 1.3", "client.crt", "client.key", 0, nullptr},
        {"the same over TLS 1.2", "client.crt", "client.key", TLS1_2_VERSION, nullptr},
        {"no certificate, TLS 1.3: the server's alert", nullptr, nullptr, 0, "alert certificate required"},
        {"no certificate, TLS 1.2: the server's alert", nullptr, nullptr, TLS1_2_VERSION, "alert handshake failure"},
        {"a certificate from a CA the server does not know, TLS 1.3", "stranger.crt", "stranger.key", 0,
         "alert unknown ca"},
        {"the same over TLS 1.2", "stranger.crt", "stranger.key", TLS1_2_VERSION, "alert unknown ca"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Context context = make_context("ca.crt", c.cert, c.key);
        ASSERT_TRUE(context);
        TlsTestServer server(server_with("server", "ca.crt", c.max_version));
        Connection connection(context.get(), server.port(), "localhost");
        if (c.want_reason_part == nullptr) {
            ASSERT_TRUE(connection.tls) << connection.reason;
            // The echo shows that the server really accepted the certificate, which a finished TLS
            // 1.3 handshake on the client's side does not prove.
            ASSERT_TRUE(connection.send({"hello\n"}));
            EXPECT_EQ(connection.read_to_end(), "hello\n");
            continue;
        }
        EXPECT_FALSE(connection.tls);
        // Only a part is matched, since OpenSSL's alert texts can carry a protocol prefix before
        // the word "alert".
        EXPECT_NE(connection.reason.find(c.want_reason_part), std::string::npos) << connection.reason;
        EXPECT_EQ(connection.error, EPROTO);
    }
}

TEST(HostTls, APlainServerAndASilentOneFailTheHandshakeWithinItsDeadline)
{
    Context context = make_context("ca.crt");
    ASSERT_TRUE(context);
    {
        SCOPED_TRACE("a server that answers in plain text");
        // The client reads this line as a TLS record header: "S" stands where the content type
        // belongs and "PA" (0x50 0x41) where the version does. The major version should be 3,
        // hence "wrong version number".
        ScriptedDaemon plain({ScriptedDaemon::send("SPAMD/1.5 76 Bad header line: (EOF)\r\n")});
        Connection connection(context.get(), plain.port(), "localhost");
        EXPECT_FALSE(connection.tls);
        EXPECT_EQ(connection.reason, "wrong version number");
        EXPECT_EQ(connection.error, EPROTO);
    }
    {
        SCOPED_TRACE("a server that reads the ClientHello and closes");
        // The script half-closes and then pauses instead of closing at once. On Linux, closing a
        // socket with unread bytes sends a reset, and most of the ClientHello is still unread, so
        // the client would not meet an orderly end of the stream.
        ScriptedDaemon closing({ScriptedDaemon::read_part(10), ScriptedDaemon::pause(100ms),
                                ScriptedDaemon::half_close(), ScriptedDaemon::pause(1s)});
        Connection connection(context.get(), closing.port(), "localhost");
        EXPECT_FALSE(connection.tls);
        EXPECT_EQ(connection.reason, "the server closed the connection in the handshake");
        EXPECT_EQ(connection.error, ECONNRESET);
    }
    {
        SCOPED_TRACE("a server that accepts and says nothing");
        ScriptedDaemon silent({ScriptedDaemon::stall()});
        // Taken before the Connection is built, because its constructor does the connect and the
        // whole handshake.
        const auto start = std::chrono::steady_clock::now();
        Connection connection(context.get(), silent.port(), "localhost", 1);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(connection.tls);
        EXPECT_EQ(connection.reason, "handshake timed out");
        EXPECT_EQ(connection.error, ETIMEDOUT);
        EXPECT_LT(took, 10s) << "the handshake must end by its deadline";
    }
}

TEST(HostTls, AContextSaysWhyItCannotBeMade)
{
    struct Case {
        const char *name;
        const char *ca;
        const char *cert;
        const char *key;
        int want_errno;
        const char *want_reason_part;
    };
    // The errno values fall into three groups: ENOENT for a file that is not there, EINVAL for a
    // key given without a certificate, and EPROTO for files that open but whose contents, or whose
    // pairing, cannot be used.
    const Case cases[] = {
        {"a CA file that is not there", "no-such.crt", nullptr, nullptr, ENOENT, "cannot open CA file"},
        {"a CA file with no certificate in it", "ca.key", nullptr, nullptr, EPROTO, "holds no usable certificate"},
        {"a key without a certificate", "ca.crt", nullptr, "client.key", EINVAL, "needs a client certificate"},
        {"a certificate file that is not there", "ca.crt", "no-such.crt", "client.key", ENOENT,
         "cannot open certificate file"},
        {"a key that does not match the certificate", "ca.crt", "client.crt", "wrong.key", EPROTO,
         "does not match the certificate"},
        {"a certificate with no key beside it", "ca.crt", "client.crt", nullptr, EPROTO, "is not usable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        // Cleared so that a value left by the row before cannot satisfy the check.
        errno = 0;
        Context context = make_context(c.ca, c.cert, c.key, &reason);
        const int error = errno;
        EXPECT_FALSE(context);
        EXPECT_EQ(error, c.want_errno);
        EXPECT_NE(reason.find(c.want_reason_part), std::string::npos) << reason;
    }
    std::string reason;
    EXPECT_TRUE(make_context(nullptr, nullptr, nullptr, &reason)) << "the system's trust store: " << reason;
}

TEST(HostTls, SmallPartsGoOutInOneRecordAndComeBackWhole)
{
    Context context = make_context("ca.crt");
    ASSERT_TRUE(context);
    TlsTestServer server(server_with("server"));
    Connection connection(context.get(), server.port(), "localhost");
    ASSERT_TRUE(connection.tls) << connection.reason;
    // The server reads up to the first line feed: the one at the end.
    const std::vector<std::string> parts{"CHECK ", "SPAMC/1.2\r",           "",  "Content-length: 5\r", "\r",
                                         "x",      std::string(40000, 'y'), "\n"};
    // The parts hold carriage returns but no line feed before the last one. An ordinary CRLF in
    // the header would make the server stop reading there, and the echo would be short.
    std::string whole;
    for (const std::string &part : parts)
        whole += part;
    ASSERT_TRUE(connection.send(parts));

    // A peek leaves the bytes for the read that follows.
    char peeked[6] = {};
    // Five bytes into a zeroed array of six: the last byte stays zero and ends the string for the
    // comparison below.
    ASSERT_EQ(zel_tls_recv_by(connection.tls.get(), peeked, 5, MSG_PEEK, zel_deadline_after(5)), 5) << strerror(errno);
    EXPECT_STREQ(peeked, "CHECK");
    // The echo starts with "CHECK" again only if the peek consumed nothing. Comparing inside
    // EXPECT_TRUE keeps 40 KB of text out of a failure message.
    EXPECT_TRUE(connection.read_to_end() == whole) << "the echo differs from what was sent";
    EXPECT_EQ(zel_tls_recv_by(connection.tls.get(), peeked, 1, 0, zel_deadline_after(1)), 0)
        << "after the server's close_notify a read is the end";

    const std::vector<testing_support::TlsServed> served = server.served(1);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_TRUE(served[0].received == whole) << "the server received other bytes than were sent";
    // 16 KiB a record: the five short parts and the first bytes of the long
    // one make one record, the rest of it two more, the line feed is in
    // the last.
    EXPECT_EQ(served[0].records, 3);
}

TEST(HostTls, ALaterConnectionResumesTheSessionOfTheSameKey)
{
    for (int max_version : {0, TLS1_2_VERSION}) {
        SCOPED_TRACE(max_version == 0 ? "TLS 1.3 tickets" : "TLS 1.2 sessions");
        Context context = make_context("ca.crt");
        ASSERT_TRUE(context);
        // The last argument is the number of connections to serve, one for each name in the loop
        // below.
        TlsTestServer server(server_with("server", nullptr, max_version), 3);
        std::vector<int> resumed;
        for (const char *name : {"localhost", "localhost", "127.0.0.1"}) {
            Connection connection(context.get(), server.port(), name);
            ASSERT_TRUE(connection.tls) << connection.reason;
            ASSERT_TRUE(connection.send({"ping\n"}));
            // Reading to the end matters for resumption too: TLS 1.3 tickets arrive after the
            // handshake, and the client takes them in only while it reads.
            EXPECT_EQ(connection.read_to_end(), "ping\n");
            zel_tls_description description{};
            ASSERT_EQ(zel_tls_describe(connection.tls.get(), &description), 0);
            resumed.push_back(description.resumed);
            // Freed without a close_notify of ours, as the plug-in frees a
            // connection the daemon has closed: the session stays good.
        }
        // The third names the daemon otherwise: another key, a fresh session.
        EXPECT_EQ(resumed, (std::vector<int>{0, 1, 0}));
    }
}

TEST(HostTls, ThreadsShareOneContextAndItsSessions)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 3;
    Context context = make_context("ca.crt");
    ASSERT_TRUE(context);
    TlsTestServer server(server_with("server"), kThreads * kEach);
    std::atomic<int> echoed{0};
    std::atomic<int> resumed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; i++) {
                // A longer handshake deadline than elsewhere, because the connections of all
                // threads queue for a server that takes them one by one.
                Connection connection(context.get(), server.port(), "localhost", 10);
                // Failures are not asserted inside the thread; they show as a missing count in
                // echoed after the join.
                if (!connection.tls || !connection.send({"ping\n"}) || connection.read_to_end() != "ping\n")
                    continue;
                echoed++;
                zel_tls_description description{};
                if (zel_tls_describe(connection.tls.get(), &description) == 0 && description.resumed != 0)
                    resumed++;
            }
        });
    // The threads use the context, the server and the counters by reference, so they must be
    // joined before the counters are read and before any of these goes away.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(echoed.load(), kThreads * kEach);
    // The server serves one connection at a time, so every thread's second
    // connection comes after some first one has left its session.
    EXPECT_GE(resumed.load(), kThreads);
}

TEST(HostTls, TheDescriptionNamesVersionCipherSubjectAndExpiry)
{
    Context context = make_context("ca.crt");
    ASSERT_TRUE(context);
    TlsTestServer server(server_with("server"));
    Connection connection(context.get(), server.port(), "localhost");
    ASSERT_TRUE(connection.tls) << connection.reason;
    zel_tls_description description{};
    ASSERT_EQ(zel_tls_describe(connection.tls.get(), &description), 0);
    EXPECT_STREQ(description.protocol, "TLSv1.3");
    EXPECT_STREQ(description.cipher, "TLS_AES_256_GCM_SHA384");
    EXPECT_STREQ(description.subject, "CN=localhost");
    // The division drops the started day: a certificate with 825 days to run counts as 824 a
    // moment later. The test PKI must therefore be freshly made, as one with fewer than 823 full
    // days left fails here.
    const long long days_left = (description.not_after - std::time(nullptr)) / 86400;
    EXPECT_TRUE(days_left >= 823 && days_left <= 825) << days_left;
    EXPECT_EQ(description.resumed, 0);
    EXPECT_EQ(zel_tls_describe(nullptr, &description), -1);
}

// A TCP end is an end of the stream too, but only a close_notify makes it
// a clean one: the connection tells them apart for a caller that must know
// whether what it read was cut.
TEST(HostTls, TheEndIsCleanOnlyAfterTheServersCloseNotify)
{
    Context context = make_context("ca.crt");
    ASSERT_TRUE(context);
    for (bool close_notify : {true, false}) {
        SCOPED_TRACE(close_notify ? "close_notify, then the TCP close" : "the TCP close alone");
        TlsServerSetup setup = server_with("server");
        // A fixed answer in place of the echo the other tests compare with.
        setup.answer = "answer\n";
        setup.close_notify = close_notify;
        TlsTestServer server(setup);
        Connection connection(context.get(), server.port(), "localhost");
        ASSERT_TRUE(connection.tls) << connection.reason;
        EXPECT_EQ(zel_tls_close_notified(connection.tls.get()), 0) << "no end yet";
        ASSERT_TRUE(connection.send({"request\n"}));
        // The text is the same in both rows, because read_to_end stops at either kind of end. Only
        // the next check tells them apart.
        EXPECT_EQ(connection.read_to_end(), "answer\n");
        EXPECT_EQ(zel_tls_close_notified(connection.tls.get()), close_notify ? 1 : 0);
        EXPECT_STREQ(zel_tls_failure(connection.tls.get()), "") << "an end is no failure";
    }
    EXPECT_EQ(zel_tls_close_notified(nullptr), 0);
    EXPECT_STREQ(zel_tls_failure(nullptr), "");
}

// A TLS 1.2 server may renegotiate in the middle of the connection; the
// new certificate is verified as the first was, and the failure has the
// handshake's words.
TEST(HostTls, ARenegotiationToACertificateThatDoesNotVerifyFailsTheReadWithItsReason)
{
    Context context = make_context("ca.crt");
    ASSERT_TRUE(context);
    // The cap is needed: TLS 1.3 has no renegotiation.
    TlsServerSetup setup = server_with("server", nullptr, TLS1_2_VERSION);
    setup.renegotiate_cert_file = pki("rogue.crt");
    setup.renegotiate_key_file = pki("rogue.key");
    TlsTestServer server(setup);
    // This first handshake sees the good "server" certificate and must succeed; the rogue one is
    // for the renegotiation alone.
    Connection connection(context.get(), server.port(), "localhost");
    ASSERT_TRUE(connection.tls) << connection.reason;
    ASSERT_TRUE(connection.send({"request\n"}));
    char byte;
    errno = 0;
    // The client handles the renegotiation inside this read, so the failed verification comes out
    // as a read error. The read itself gives only -1 and errno; the words come from
    // zel_tls_failure.
    EXPECT_EQ(zel_tls_recv_by(connection.tls.get(), &byte, 1, 0, zel_deadline_after(10)), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_STREQ(zel_tls_failure(connection.tls.get()),
                 "certificate verify failed: unable to get local issuer certificate");
}

// TLS 1.3: the server looks at the client certificate after the client's
// handshake is done, and a server that sends no ticket sends nothing at
// all when it accepts.  The wait for its verdict is bounded by what the
// handshake took, not a fixed time: a few such connections take no longer
// than one fixed wait of the old kind (two seconds each).
TEST(HostTls, AnAcceptedClientCertificateWithoutATicketCostsNoFixedWait)
{
    Context context = make_context("ca.crt", "client.crt", "client.key");
    ASSERT_TRUE(context);
    TlsServerSetup setup = server_with("server", "ca.crt");
    // Without tickets, a server that accepts stays silent after the handshake, so the client has
    // no message to take as a yes.
    setup.session_tickets = false;
    constexpr int kConnections = 4;
    TlsTestServer server(setup, kConnections);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kConnections; i++) {
        Connection connection(context.get(), server.port(), "localhost");
        ASSERT_TRUE(connection.tls) << connection.reason;
        ASSERT_TRUE(connection.send({"hello\n"}));
        EXPECT_EQ(connection.read_to_end(), "hello\n");
    }
    // The limit is 2 s x 4 / 2 = 4 s for all four connections, echoes included. A fixed wait of
    // two seconds in each would already take 8 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s * kConnections / 2)
        << "each connection waited for a verdict that never comes";
    // A refusal still shows at the connect (the server's alert comes at
    // once): AClientCertificateIsSentAndARefusalShowsAtTheConnect.
}

TEST(HostTls, SendingToAServerThatHasGoneFailsWithoutASignal)
{
    Context context = make_context("ca.crt");
    ASSERT_TRUE(context);
    TlsTestServer server(server_with("server"));
    Connection connection(context.get(), server.port(), "localhost");
    ASSERT_TRUE(connection.tls) << connection.reason;
    ASSERT_TRUE(connection.send({"bye\n"}));
    EXPECT_EQ(connection.read_to_end(), "bye\n");
    ASSERT_EQ(server.served(1).size(), 1u); // the server has closed its socket
    // The first sends may succeed, since the kernel accepts bytes before it learns that the peer
    // is gone. Up to 200 blocks of 64 KiB, 12.5 MiB in all, give the error time to appear and
    // still bound the loop.
    const std::string block(1 << 16, 'z');
    bool failed = false;
    for (int i = 0; i < 200 && !failed; i++)
        failed = !connection.send({block});
    EXPECT_TRUE(failed) << "a send to a closed connection must fail (and raise no SIGPIPE)";
    zel_tls_close_notify(connection.tls.get()); // after a failure: nothing sent, nothing waits
    zel_tls_close_notify(nullptr);
    zel_tls_free(nullptr);
    zel_tls_context_free(nullptr);
}

} // namespace
