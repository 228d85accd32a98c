// The SOCKS5 client against a scripted server: the bytes it sends, the
// replies it must read whole, and every way the server can say no.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "full_listener.h"
#include "mtahost.h"
#include "scripted_daemon.h"
#include "scripted_socks.h"
#include "test_support.h"

namespace {

using testing_support::LogCapture;
using testing_support::ScriptedDaemon;
using testing_support::ScriptedSocks;
using Reply = ScriptedSocks::Reply;
using namespace std::chrono_literals;

// 783 is 0x030f, so the CONNECT requests spelled out below end in the bytes 03 0f, the port in
// network order.
constexpr uint16_t kDaemonPort = 783;
const char kPassword[] = "pw-never-logged";

// The length is given because the messages hold zero bytes: built from the bare literal,
// "\x05\x00" would stop at the NUL and come out one byte long.
std::string bytes(const char *data, size_t length) { return std::string(data, length); }

// One call of zel_socks_connect on a fresh socket with a time-out, and
// what a host can see of it.
struct Attempt {
    int result = 0;
    int error = 0;
    std::vector<std::string> log;
    // Owned by this struct and closed by its destructor, so a test can go on sending and receiving
    // on the socket after attempt() has returned.
    int sd = -1;

    Attempt() = default;
    // Two copies would close the same descriptor twice. With copying deleted, attempt() fills a
    // caller's object through a pointer.
    Attempt(const Attempt &) = delete;
    Attempt &operator=(const Attempt &) = delete;
    ~Attempt() { zel_close(sd); }
};

// The arguments of one attempt, by default loopback at both ends and no user. The pointers are
// borrowed: strings whose c_str() is stored here, such as those of a case table, must outlive the
// call.
struct Target {
    const char *socks_host = "127.0.0.1";
    int socks_port = 0;
    const char *daemon = "127.0.0.1";
    uint16_t daemon_port = kDaemonPort;
    const char *user = nullptr;
    const char *password = nullptr;
    // In seconds. The drip test at the end relies on this default when it expects a failure
    // between 900 and 1800 ms.
    int32_t timeout = 1;
};

// Makes the socket, sets its time-out, runs the blocking form of the call and records result,
// errno and log lines in `out`. The log capture starts after the socket is set up, so the lines
// belong to the connect call. `out` must be fresh, since its sd is overwritten without being
// closed.
void attempt(const Target &t, Attempt *out)
{
    out->sd = zel_socket(AF_INET, SOCK_STREAM, 0);
    zel_set_timeout(out->sd, t.timeout);
    // The address itself stays zero. The wire test still expects 7f 00 00 01 in the request, so
    // the destination has to come from the daemon string and not from this struct.
    sockaddr_in daemon{};
    daemon.sin_family = AF_INET;
    daemon.sin_port = htons(t.daemon_port);
    LogCapture capture;
    out->result = zel_socks_connect(out->sd, t.socks_host, t.daemon, t.user, t.password, t.socks_port,
                                    reinterpret_cast<sockaddr *>(&daemon), sizeof daemon);
    // Read straight after the call, before collecting the log lines can change errno.
    out->error = errno;
    out->log = capture.lines();
}

// Looks for kPassword alone, so the check has force only in cases that hand that very password to
// the client.
void expect_password_not_logged(const Attempt &a)
{
    for (const auto &line : a.log)
        EXPECT_EQ(line.find(kPassword), std::string::npos) << "password in log line: " << line;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const auto &line : lines)
        all += "\n  " + line;
    return all;
}

// The attempt failed with `want_errno` and said why in exactly one log
// line, which holds `want_in_log` and not the password.
void expect_failed_with_one_line(const Attempt &a, int want_errno, const std::string &want_in_log)
{
    EXPECT_NE(a.result, 0);
    EXPECT_EQ(a.error, want_errno) << "got " << strerror(a.error) << ", want " << strerror(want_errno);
    // Fatal, because the next line indexes log[0]. The ASSERT leaves only this helper, so a caller
    // that reads log[0] afterwards wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(a.log.size(), 1u) << "got log:" << joined(a.log);
    EXPECT_NE(a.log[0].find(want_in_log), std::string::npos)
        << "got " << a.log[0] << ", want it to contain " << want_in_log;
    expect_password_not_logged(a);
}

// A case puts its bad reply at one step and good replies at the others, so the errno and the log
// text can be pinned to that step.
TEST(HostSocksScripted, EveryRefusalFailsWithErrnoAndOneLogLine)
{
    struct Case {
        const char *name;
        ScriptedSocks::Script script;
        // Decides whether the client offers username/password at all. The same 05 02 greeting
        // reply is EPROTO when no user was given and leads on to the authentication step when one
        // was.
        bool with_user;
        int want_errno;
        // A fragment that names the step or the code. Codes are logged in decimal, so the reply
        // byte ff is looked for as "reply code 255".
        std::string want_in_log;
    };
    auto script = [](Reply greeting, Reply authentication, Reply connect) {
        ScriptedSocks::Script s;
        s.greeting = std::move(greeting);
        s.authentication = std::move(authentication);
        s.connect = std::move(connect);
        return s;
    };
    // Method 0 needs no authentication, so scripts that start with this reply go straight to
    // CONNECT even though the client has a user, and their auth_ok is not reached.
    const Reply open = Reply::send(bytes("\x05\x00", 2));
    const Reply wants_user = Reply::send(bytes("\x05\x02", 2));
    const Reply auth_ok = Reply::send(bytes("\x01\x00", 2));
    const Reply connect_ok = Reply::send(ScriptedSocks::ipv4_reply(0));
    // Laid out like an IPv4 success reply of ten bytes, except that the fourth byte, the address
    // type, is 9. The type is thus the one thing the client can object to.
    std::string unknown_type = bytes("\x05\x00\x00\x09\x7f\x00\x00\x01\x1f\x90", 10);

    // The errno tells the kinds of failure apart: EACCES for a refusal by policy or credentials,
    // EPROTO for a malformed or unexpected reply, ETIMEDOUT for silence, ECONNREFUSED for CONNECT
    // codes 1 and 5. The cut-short cases must close the connection, or the missing bytes would
    // look like a stall and end in ETIMEDOUT. A nonzero authentication status counts as a refusal
    // even behind the wrong version byte: 05 02 gives EACCES with code 2.
    const std::vector<Case> cases = {
        {"a server that accepts none of the offered methods",
         script(Reply::send(bytes("\x05\xff", 2)), auth_ok, connect_ok), true, EACCES, "reply code 255"},
        {"a server that picks username/password when it was not offered", script(wants_user, auth_ok, connect_ok),
         false, EPROTO, "chose method 2"},
        {"a server that picks GSSAPI", script(Reply::send(bytes("\x05\x01", 2)), auth_ok, connect_ok), true, EPROTO,
         "chose method 1"},
        {"a greeting reply that is not SOCKS5", script(Reply::send(bytes("\x04\x00", 2)), auth_ok, connect_ok), true,
         EPROTO, "version 4"},
        {"a greeting reply cut short, then the connection closed",
         script(Reply::send_then_close(bytes("\x05", 1)), auth_ok, connect_ok), true, EPROTO, "cut short"},
        {"a server that stalls after the greeting", script(Reply::stall(), auth_ok, connect_ok), true, ETIMEDOUT,
         "greeting reply"},
        {"authentication refused", script(wants_user, Reply::send(bytes("\x01\x01", 2)), connect_ok), true, EACCES,
         "reply code 1"},
        {"authentication refused with a reply of another version byte",
         script(wants_user, Reply::send(bytes("\x05\x02", 2)), connect_ok), true, EACCES, "reply code 2"},
        {"a server that stalls after the authentication", script(wants_user, Reply::stall(), connect_ok), true,
         ETIMEDOUT, "authentication reply"},
        {"a refused CONNECT", script(open, auth_ok, Reply::send(ScriptedSocks::ipv4_reply(5))), true, ECONNREFUSED,
         "SOCKS5 connect to 127.0.0.1:783 refused by 127.0.0.1:"},
        {"a CONNECT the server's rules do not allow", script(open, auth_ok, Reply::send(ScriptedSocks::ipv4_reply(2))),
         true, EACCES, "reply code 2"},
        {"a CONNECT that fails generally", script(open, auth_ok, Reply::send(ScriptedSocks::ipv4_reply(1))), true,
         ECONNREFUSED, "reply code 1"},
        {"a CONNECT reply that is not SOCKS5",
         script(open, auth_ok, Reply::send(bytes("\x00\x5a\x00\x00\x00\x00\x00\x00", 8))), true, EPROTO, "version 0"},
        {"a CONNECT reply cut short in its bound address, then the connection closed",
         script(open, auth_ok, Reply::send_then_close(ScriptedSocks::ipv4_reply(0).substr(0, 6))), true, EPROTO,
         "cut short"},
        {"a CONNECT reply with an unknown address type", script(open, auth_ok, Reply::send(unknown_type)), true, EPROTO,
         "address type 9"},
        {"a server that stalls after the CONNECT request", script(open, auth_ok, Reply::stall()), true, ETIMEDOUT,
         "connect reply"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSocks server(c.script);
        Target t;
        t.socks_port = server.port();
        if (c.with_user) {
            t.user = "mailer";
            t.password = kPassword;
        }
        Attempt a;
        auto start = std::chrono::steady_clock::now();
        attempt(t, &a);
        // The socket's time-out is one second, so five seconds leaves room for a slow machine
        // while still catching a stalled step that does not end by the time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        // Stops the test if the log does not hold exactly one line, because the next check reads
        // log[0].
        ASSERT_NO_FATAL_FAILURE(expect_failed_with_one_line(a, c.want_errno, c.want_in_log));
        EXPECT_NE(a.log[0].find("SOCKS5"), std::string::npos) << a.log[0];
        EXPECT_FALSE(server.received().early_bytes) << "the client sent ahead of a reply";
    }
}

// Compares each message as a whole, so a wrong length byte, an extra method or a stray byte fails
// the case.
TEST(HostSocksScripted, MessagesOnTheWireAreExact)
{
    struct Case {
        const char *name;
        const char *daemon;
        // Raw pointers, so that null and empty can be told apart on the way in. Both kinds of
        // missing user must yield the same greeting, and both kinds of missing password the same
        // zero length byte.
        const char *user;
        const char *password;
        std::string want_greeting;
        std::string want_authentication;
        std::string want_request;
    };
    const std::string ipv4_request = bytes("\x05\x01\x00\x01\x7f\x00\x00\x01\x03\x0f", 10);
    // Lengths travel in one byte, so 255 is the longest that fits; the 256-byte side of the limit
    // is in the bad-argument test. These three strings must outlive `cases`, which keeps pointers
    // into them.
    const std::string name255(255, 'n');
    const std::string user255(255, 'u');
    const std::string password255(255, 'p');
    // A greeting is version, count, methods: 05 01 00 without a user, 05 02 00 02 with one. The
    // explicit lengths count every byte, as in 1 + 1 + 6 + 1 + 6 = 15 for mailer and secret. The
    // literal before "3mail.example" is split because a hex escape takes as many hex digits as
    // follow, and \x0d would swallow the 3.
    const std::vector<Case> cases = {
        {"a dotted daemon address goes as IPv4", "127.0.0.1", nullptr, nullptr, bytes("\x05\x01\x00", 3), "",
         ipv4_request},
        {"blanks around and inside a dotted address are removed", " 127.0. 0.1\t", nullptr, nullptr,
         bytes("\x05\x01\x00", 3), "", ipv4_request},
        {"a daemon name goes as a domain", "spamd.example", nullptr, nullptr, bytes("\x05\x01\x00", 3), "",
         bytes("\x05\x01\x00\x03\x0dspamd.example\x03\x0f", 20)},
        {"a name that only starts like an address goes as a domain", "3mail.example", nullptr, nullptr,
         bytes("\x05\x01\x00", 3), "",
         bytes("\x05\x01\x00\x03\x0d"
               "3mail.example\x03\x0f",
               20)},
        {"a daemon name of 255 bytes still goes", name255.c_str(), nullptr, nullptr, bytes("\x05\x01\x00", 3), "",
         bytes("\x05\x01\x00\x03\xff", 5) + name255 + bytes("\x03\x0f", 2)},
        {"a user offers username/password as well and authenticates", "127.0.0.1", "mailer", "secret",
         bytes("\x05\x02\x00\x02", 4), bytes("\x01\x06mailer\x06secret", 15), ipv4_request},
        {"a user with an empty password sends an empty password", "127.0.0.1", "mailer", "",
         bytes("\x05\x02\x00\x02", 4), bytes("\x01\x06mailer\x00", 9), ipv4_request},
        {"a user with a null password sends an empty password", "127.0.0.1", "mailer", nullptr,
         bytes("\x05\x02\x00\x02", 4), bytes("\x01\x06mailer\x00", 9), ipv4_request},
        {"an empty user offers no authentication", "127.0.0.1", "", "secret", bytes("\x05\x01\x00", 3), "",
         ipv4_request},
        {"a user and a password of 255 bytes each still go", "127.0.0.1", user255.c_str(), password255.c_str(),
         bytes("\x05\x02\x00\x02", 4), "\x01\xff" + user255 + "\xff" + password255, ipv4_request},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSocks::Script script;
        // The server has to pick method 2 for the authentication message to be sent. An empty user
        // counts as none here, matching what the client is expected to offer.
        if (c.user != nullptr && *c.user != '\0')
            script.greeting = Reply::send(bytes("\x05\x02", 2));
        ScriptedSocks server(script);
        Target t;
        t.socks_port = server.port();
        t.daemon = c.daemon;
        t.user = c.user;
        t.password = c.password;
        Attempt a;
        attempt(t, &a);
        EXPECT_EQ(a.result, 0) << "errno " << strerror(a.error) << ", log:" << joined(a.log);
        // Success must be silent: a log line is for failures.
        EXPECT_TRUE(a.log.empty()) << "got log:" << joined(a.log);
        ScriptedSocks::Received got = server.received();
        EXPECT_EQ(got.greeting, c.want_greeting);
        EXPECT_EQ(got.authentication, c.want_authentication);
        EXPECT_EQ(got.request, c.want_request);
        EXPECT_FALSE(got.early_bytes) << "the client sent ahead of a reply";
    }
}

// Sends a request through the proxy to a daemon behind it. Reply bytes left unread would show up
// in front of the daemon's answer, and reading too far would eat its start, so an exact answer
// proves the reply was read to its last byte and no further.
TEST(HostSocksScripted, EveryBoundAddressIsReadWholeAndTheStreamStartsAfterIt)
{
    struct Case {
        const char *name;
        bool authenticate;
        Reply connect;
    };
    // The bound address differs in length by type: 4 bytes for IPv4, 16 for IPv6, and a length
    // byte plus that many for a domain, which may be zero. The byte-at-a-time cases make sure that
    // one short read is not taken for the whole reply.
    const std::vector<Case> cases = {
        {"an IPv4 bound address", false, Reply::send(ScriptedSocks::ipv4_reply(0))},
        {"an IPv4 bound address arriving a byte at a time", true, Reply::send_in_pieces(ScriptedSocks::ipv4_reply(0))},
        {"a domain bound address", false, Reply::send(ScriptedSocks::domain_reply(0, "bound.example"))},
        {"a domain bound address arriving a byte at a time", false,
         Reply::send_in_pieces(ScriptedSocks::domain_reply(0, "bound.example"))},
        {"an empty domain bound address", false, Reply::send(ScriptedSocks::domain_reply(0, ""))},
        {"an IPv6 bound address", false, Reply::send(ScriptedSocks::ipv6_reply(0))},
        {"an IPv6 bound address arriving a byte at a time", false, Reply::send_in_pieces(ScriptedSocks::ipv6_reply(0))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the SOCKS server because its port goes into that server's script as the
        // relay target.
        ScriptedDaemon daemon({ScriptedDaemon::read_request(), ScriptedDaemon::send("answer\r\n")});
        ScriptedSocks::Script script;
        if (c.authenticate) {
            script.greeting = Reply::send_in_pieces(bytes("\x05\x02", 2));
            script.authentication = Reply::send_in_pieces(bytes("\x01\x00", 2));
        }
        script.connect = c.connect;
        script.relay_port = daemon.port();
        ScriptedSocks server(script);

        Target t;
        t.socks_port = server.port();
        // More than the default second, because the time-out covers a reply as a whole and the
        // replies sent in pieces need time to arrive.
        t.timeout = 5;
        // Given in every case, so the client offers both methods and the script alone decides
        // whether authentication takes place.
        t.user = "mailer";
        t.password = kPassword;
        Attempt a;
        attempt(t, &a);
        ASSERT_EQ(a.result, 0) << "errno " << strerror(a.error) << ", log:" << joined(a.log);

        ASSERT_EQ(zel_send(a.sd, "ping", 4, 0), 4);
        // Closes the sending side only. The daemon sees the end of the request, checked below,
        // while the answer can still come back.
        ASSERT_EQ(zel_shutdown(a.sd, SHUT_WR), 0);
        std::string answer;
        char chunk[64];
        // The answer may arrive in several chunks, so reading goes on until the stream ends or a
        // read fails. The cap keeps a peer that goes on sending from holding the test forever.
        for (int i = 0; i < 100; i++) {
            ssize_t n = zel_recv(a.sd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            answer.append(chunk, static_cast<size_t>(n));
        }
        EXPECT_EQ(answer, "answer\r\n") << "bytes of the reply were left in the stream or eaten";
        // The request is examined after the daemon has finished serving, so that it is complete.
        ASSERT_TRUE(daemon.wait_until_served());
        EXPECT_EQ(daemon.request().raw(), "ping");
        EXPECT_TRUE(daemon.request().saw_end_of_stream);
        EXPECT_FALSE(server.received().early_bytes) << "the client sent ahead of a reply";
    }
}

TEST(HostSocksScripted, BadArgumentsFailBeforeAnythingIsSent)
{
    struct Case {
        const char *name;
        std::string daemon;
        std::string user;
        // A std::string cannot be null, so this flag says whether user and password are passed at
        // all.
        bool has_user;
        std::string password;
        int port_offset; // added to the server's port; a huge one leaves the range
        int want_errno;
        std::string want_in_log;
    };
    // Length is judged after blanks are removed: 258 characters with a blank at each end are still
    // 256 and too long, and two blanks alone leave no name. The long password ends in kPassword,
    // 271 bytes in all, so the check for a leaked password has something to find.
    const std::vector<Case> cases = {
        {"a user name of 256 bytes", "127.0.0.1", std::string(256, 'u'), true, kPassword, 0, ENAMETOOLONG,
         "user name longer than 255"},
        {"a password of 256 bytes", "127.0.0.1", "mailer", true, std::string(256, 'p') + kPassword, 0, ENAMETOOLONG,
         "password longer than 255"},
        {"a daemon name of 256 bytes", std::string(256, 'd'), "", false, "", 0, ENAMETOOLONG,
         "daemon name longer than 255"},
        {"a daemon name of 256 bytes once blanks are removed", " " + std::string(256, 'd') + " ", "", false, "", 0,
         ENAMETOOLONG, "daemon name longer than 255"},
        {"an empty daemon name", "  ", "", false, "", 0, EINVAL, "no daemon named"},
        {"a port above 65535", "127.0.0.1", "", false, "", 70000, EINVAL, "out of range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The default script accepts a client, so a count of zero connections comes from the
        // client's own checks and not from a server that turned it away.
        ScriptedSocks server({});
        Target t;
        // With an offset of 70000 the sum is above 65535 whatever port the server got.
        t.socks_port = server.port() + c.port_offset;
        t.daemon = c.daemon.c_str();
        if (c.has_user) {
            t.user = c.user.c_str();
            t.password = c.password.c_str();
        }
        Attempt a;
        attempt(t, &a);
        ASSERT_NO_FATAL_FAILURE(expect_failed_with_one_line(a, c.want_errno, c.want_in_log));
        EXPECT_EQ(server.connections(), 0) << "the client connected before checking its arguments";
    }
}

TEST(HostSocksScripted, AServerThatCannotBeReachedFailsWithOneLine)
{
    struct Case {
        const char *name;
        // A DNS label holds at most 63 characters, so the 64-character one in the table cannot
        // resolve, whatever resolver or network the machine has.
        std::string host;
        int port;
        int want_errno;
        std::string want_in_log;
    };
    const std::vector<Case> cases = {
        {"a server name that cannot be resolved", std::string(64, 'x') + ".example", 1080, EHOSTUNREACH,
         "cannot find SOCKS server"},
        {"a port where nothing listens", "127.0.0.1", testing_support::unused_loopback_port(), ECONNREFUSED,
         "cannot connect to SOCKS server 127.0.0.1:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Target t;
        t.socks_host = c.host.c_str();
        t.socks_port = c.port;
        t.user = "mailer";
        t.password = kPassword;
        Attempt a;
        attempt(t, &a);
        ASSERT_NO_FATAL_FAILURE(expect_failed_with_one_line(a, c.want_errno, c.want_in_log));
    }
}

// The two halves are independent: the first server is gone by the end of its block, and the second
// half is skipped when port 1080 cannot be had.
TEST(HostSocksScripted, TheGivenPortIsUsedAndZeroMeans1080)
{
    // The given port: the scripted server sits on a port of the system's
    // choice, and the exchange reaches it.
    {
        ScriptedSocks server({});
        Target t;
        t.socks_port = server.port();
        Attempt a;
        attempt(t, &a);
        EXPECT_EQ(a.result, 0) << joined(a.log);
        EXPECT_EQ(server.connections(), 1);
    }
    // Port 0: a plain listener on 1080 sees the greeting.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    // Lets the bind succeed while old connections on port 1080 still linger in TIME_WAIT, for
    // example from a run just before.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // No thread serves this listener. The kernel completes the connection from the backlog, so the
    // client can connect and send its greeting before anything calls accept.
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 1) != 0) {
        close(listener);
        GTEST_SKIP() << "port 1080 on 127.0.0.1 is taken";
    }
    Target t;
    t.socks_port = 0;
    Attempt a;
    attempt(t, &a); // the greeting waits in the queue; its reply times out
    // Non-blocking, so a client that never came to port 1080 gives -1 here and a failed comparison
    // below, not a hang.
    int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    char greeting[8] = {};
    ssize_t n = accepted >= 0 ? recv(accepted, greeting, sizeof greeting, MSG_DONTWAIT) : -1;
    // When accept or recv failed, n is -1; the length then becomes 0 and the comparison fails on
    // an empty string instead of using a huge size.
    EXPECT_EQ(std::string(greeting, n > 0 ? static_cast<size_t>(n) : 0), bytes("\x05\x01\x00", 3));
    EXPECT_EQ(a.error, ETIMEDOUT);
    ASSERT_EQ(a.log.size(), 1u) << joined(a.log);
    EXPECT_NE(a.log[0].find("127.0.0.1:1080"), std::string::npos) << a.log[0];
    if (accepted >= 0)
        close(accepted);
    close(listener);
}

} // namespace

namespace {

// Every byte of the CONNECT reply comes within the time-out, the reply as
// a whole does not: the handshake fails near one time-out, not at the end
// of the drip.
TEST(HostSocksScripted, AReplyDrippedSlowerThanTheTimeOutFailsWithinIt)
{
    ScriptedDaemon::Script drip{ScriptedDaemon::send(bytes("\x05\x00", 2))};
    // One byte every 300 ms, well inside the one-second time-out. The ten bytes of an IPv4 reply
    // need about 2.7 s, so the time-out must run out partway through.
    const ScriptedDaemon::Script pieces = ScriptedDaemon::send_in_pieces(ScriptedSocks::ipv4_reply(0), 1, 300ms);
    drip.insert(drip.end(), pieces.begin(), pieces.end());
    ScriptedDaemon server(drip);
    Target t;
    t.socks_port = server.port();
    Attempt a;
    const auto start = std::chrono::steady_clock::now();
    attempt(t, &a);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(a.result, 0);
    EXPECT_EQ(a.error, ETIMEDOUT) << strerror(a.error);
    // Lies between the one-second time-out and the 2.7 s of the full drip, so a client that
    // restarts its clock on each byte would overshoot it.
    EXPECT_LT(took, 1800ms) << "each byte started a fresh time-out";
    // Just under the time-out, to show that the client waited and did not give up on the first
    // partial read.
    EXPECT_GE(took, 900ms);
}

} // namespace

namespace {

// The deadline form: the socket's time-out is not looked at, and the
// connect to the server, each send and each reply end by the one deadline.
TEST(HostSocksScripted, TheDeadlineFormEndsEveryStepByItsDeadline)
{
    struct Case {
        const char *name;
        bool never_accepts; // a server whose queue is full
        ScriptedSocks::Script script;
        std::string want_in_log;
    };
    ScriptedSocks::Script silent;
    silent.greeting = Reply::stall();
    // The greeting keeps its default, so the exchange gets as far as the CONNECT request before
    // the server goes quiet.
    ScriptedSocks::Script silent_after_greeting;
    silent_after_greeting.connect = Reply::stall();
    const Case cases[] = {
        {"a server that never accepts", true, {}, "SOCKS5 cannot connect to SOCKS server"},
        {"a server that accepts and never answers", false, silent, "SOCKS5 greeting reply from"},
        {"a server that stalls before the connect reply", false, silent_after_greeting, "SOCKS5 connect reply from"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSocks server(c.script);
        // Built only for the full-queue case, whose port then replaces that of the scripted
        // server. It is declared out here so that the queue stays full until the call has
        // returned.
        std::optional<testing_support::FullListener> full;
        int port = server.port();
        if (c.never_accepts) {
            full.emplace();
            if (!full->full())
                GTEST_SKIP() << "the kernel did not leave a connect to a full queue waiting";
            port = full->port();
        }
        Attempt a;
        // Set up by hand, since attempt() runs the form that goes by the socket's time-out.
        a.sd = zel_socket(AF_INET, SOCK_STREAM, 0);
        zel_set_timeout(a.sd, 30); // not the bound: the deadline is
        sockaddr_in daemon{};
        daemon.sin_family = AF_INET;
        daemon.sin_port = htons(kDaemonPort);
        const auto start = std::chrono::steady_clock::now();
        // The deadline is a point in time, not a duration: nanoseconds on the steady clock, 500 ms
        // after `start`. Elapsed time below is measured from the same `start`, so the two can be
        // compared directly.
        const zel_deadline by =
            std::chrono::duration_cast<std::chrono::nanoseconds>((start + 500ms).time_since_epoch()).count();
        LogCapture capture;
        a.result = zel_socks_connect_by(a.sd, "127.0.0.1", "127.0.0.1", nullptr, nullptr, port,
                                        reinterpret_cast<sockaddr *>(&daemon), sizeof daemon, by);
        a.error = errno;
        a.log = capture.lines();
        const auto took = std::chrono::steady_clock::now() - start;
        expect_failed_with_one_line(a, ETIMEDOUT, c.want_in_log);
        // Together with the upper limit this brackets the 500 ms deadline: not given up early, and
        // far from the socket's 30 s.
        EXPECT_GE(took, 450ms);
        EXPECT_LT(took, 1500ms) << "a step waited past the deadline";
    }
}

// The success side of the deadline form: handshake with authentication, then a request and its
// answer through the relay.
TEST(HostSocksScripted, TheDeadlineFormCarriesAWholeExchangeOnASocketWithoutATimeOut)
{
    ScriptedDaemon daemon({ScriptedDaemon::read_request(), ScriptedDaemon::send("answer\r\n")});
    ScriptedSocks::Script script;
    script.greeting = Reply::send(bytes("\x05\x02", 2));
    script.relay_port = daemon.port();
    ScriptedSocks server(script);
    Attempt a;
    // Non-blocking and with no time-out set, so any waiting has to be done by the deadline calls
    // themselves.
    a.sd = zel_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kDaemonPort);
    LogCapture capture;
    a.result = zel_socks_connect_by(a.sd, "127.0.0.1", "127.0.0.1", "mailer", kPassword, server.port(),
                                    reinterpret_cast<sockaddr *>(&address), sizeof address, zel_deadline_after(5));
    ASSERT_EQ(a.result, 0) << strerror(errno) << joined(capture.lines());
    // iov_base is a pointer to non-const, hence the cast; sending only reads the bytes.
    const iovec ping{const_cast<char *>("ping"), 4};
    ASSERT_EQ(zel_send_parts_by(a.sd, &ping, 1, zel_deadline_after(5), nullptr), 4);
    ASSERT_EQ(zel_shutdown(a.sd, SHUT_WR), 0);
    std::string answer;
    // One deadline for the whole loop. Taken afresh on each pass, it would allow up to 100 waits
    // of five seconds.
    const zel_deadline answer_by = zel_deadline_after(5);
    char chunk[64];
    for (int i = 0; i < 100; i++) {
        const ssize_t n = zel_recv_by(a.sd, chunk, sizeof chunk, 0, answer_by);
        if (n <= 0)
            break;
        answer.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_EQ(answer, "answer\r\n");
    ASSERT_TRUE(daemon.wait_until_served());
    EXPECT_EQ(daemon.request().raw(), "ping");
    EXPECT_FALSE(server.received().early_bytes) << "the client sent ahead of a reply";
    // The capture has been running since before the handshake, so this covers the send and the
    // reads as well.
    EXPECT_TRUE(capture.lines().empty()) << joined(capture.lines());
}

} // namespace
