// spamd_transports_test.cpp - the host layer's own calls against the real
// SpamAssassin daemon over IPv6 and over a local stream socket.
//
// The CTest fixtures peer_spamd6 and peer_spamd_local start a private spamd
// on [::1] and one on a socket under the build tree.  Each test reaches
// its daemon with the calls the plug-in makes (zel_resolve_stream,
// zel_socket, zel_bind, zel_connect_by, zel_send, zel_shutdown and the
// exported read_status) and checks spamd's judgement of GTUBE and of a
// plain message: the bytes went over that transport and came back whole.
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bmi_spamassassin.h"
#include "host_driver.h"
#include "mtahost.h"
#include "mtahost.hpp"
#include "test_support.h"

namespace {

using testing_support::peer_value;

constexpr int32_t kTimeoutSeconds = 30;
constexpr int kMostAnswerLines = 16;

struct Target {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string shown;
};

// The daemon of peer_spamd6, from its HOST and PORT, through the resolver.
Target ipv6_daemon()
{
    Target t;
    const std::string host = peer_value("spamd6", "HOST");
    const std::string port = peer_value("spamd6", "PORT");
    t.shown = "[" + host + "]:" + port;
    if (host.empty() || port.empty())
        return t;
    int res_errno = 0;
    if (zel_resolve_stream(host.c_str(), static_cast<uint16_t>(std::stoi(port)), &t.address, 1, &res_errno) == 1)
        t.length = sizeof(sockaddr_in6);
    return t;
}

// The daemon of peer_spamd_local, from its SOCKET.
Target local_daemon()
{
    Target t;
    const std::string path = peer_value("spamd_local", "SOCKET");
    t.shown = path;
    auto *un = reinterpret_cast<sockaddr_un *>(&t.address);
    if (path.empty() || path.size() >= sizeof un->sun_path)
        return t;
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, path.data(), path.size());
    t.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return t;
}

// The daemon's answer lines to CHECK for `message`, read with read_status;
// empty when any step failed (with the reason added to the test's output).
std::vector<std::string> check_over(const Target &to, const testing_support::HostMessage &message)
{
    const std::string content = message.header + "\r\n" + message.body;
    const std::string request =
        "CHECK SPAMC/1.2\r\nContent-length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
    const int family = to.address.ss_family;
    mtahost::Descriptor sd(zel_socket(family, SOCK_STREAM, 0));
    if (!sd.is_open()) {
        ADD_FAILURE() << "zel_socket: " << std::strerror(errno);
        return {};
    }
    zel_set_timeout(sd.get(), kTimeoutSeconds);
    if (family == AF_INET6) {
        // As the plug-in does: the wildcard address, the port left to the connect.
        sockaddr_in6 wildcard{};
        wildcard.sin6_family = AF_INET6;
        wildcard.sin6_addr = in6addr_any;
        if (zel_bind(sd.get(), reinterpret_cast<sockaddr *>(&wildcard), sizeof wildcard) != 0) {
            ADD_FAILURE() << "zel_bind: " << std::strerror(errno);
            return {};
        }
    }
    if (zel_connect_by(sd.get(), reinterpret_cast<const sockaddr *>(&to.address), to.length, zel_deadline_after(10)) !=
        0) {
        ADD_FAILURE() << "zel_connect_by " << to.shown << ": " << std::strerror(errno);
        return {};
    }
    if (zel_send(sd.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()) ||
        zel_shutdown(sd.get(), SHUT_WR) != 0) {
        ADD_FAILURE() << "sending to " << to.shown << ": " << std::strerror(errno);
        return {};
    }
    std::vector<std::string> lines;
    char line[1024];
    int32_t length = 0;
    while (lines.size() < kMostAnswerLines && read_status(sd.get(), line, &length, 0, 0) != nullptr)
        lines.emplace_back(line, static_cast<std::size_t>(length));
    return lines;
}

bool has_line_starting(const std::vector<std::string> &lines, const std::string &start)
{
    for (const auto &l : lines)
        if (l.rfind(start, 0) == 0)
            return true;
    return false;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const auto &l : lines)
        all += l + " | ";
    return all;
}

void expect_judgements(const Target &daemon)
{
    ASSERT_NE(daemon.length, 0u) << "the fixture gave no usable address: " << daemon.shown;
    struct Case {
        const char *message;
        const char *want;
    };
    const Case cases[] = {
        {"gtube.eml", "Spam: True"},
        {"plain.eml", "Spam: False"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const std::vector<std::string> lines = check_over(daemon, testing_support::sample_message(c.message));
        ASSERT_FALSE(lines.empty()) << "no answer from " << daemon.shown;
        EXPECT_EQ(lines.front(), "SPAMD/1.1 0 EX_OK") << joined(lines);
        EXPECT_TRUE(has_line_starting(lines, c.want)) << "want a line starting " << c.want << "; got " << joined(lines);
    }
}

TEST(SpamdTransports, SpamdOverIpv6JudgesGtubeAsSpamAndAPlainMessageAsHam)
{
    const Target daemon = ipv6_daemon();
    EXPECT_EQ(daemon.address.ss_family, AF_INET6) << daemon.shown;
    expect_judgements(daemon);
}

TEST(SpamdTransports, SpamdOverALocalSocketJudgesGtubeAsSpamAndAPlainMessageAsHam)
{
    expect_judgements(local_daemon());
}

} // namespace
