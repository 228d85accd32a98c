// The DNS look-ups with TTLs: texts that are never asked about, server
// lists that cannot be used, and a server that never answers, which must
// not hold the caller past its deadline.  Answers from a real server are
// the farm test's (tests/farm, dnsmasq in a namespace of its own).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "mtahost.h"
#include "mtahost.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A UDP socket on 127.0.0.1 that takes queries and answers none.
struct SilentServer {
    mtahost::Descriptor socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    std::string address;
    SilentServer()
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (bind(socket.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
            getsockname(socket.get(), reinterpret_cast<sockaddr *>(&local), &length) == 0)
            address = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    }
};

TEST(HostDns, TextsOfTheWrongFormAreRefusedWithoutAQuery)
{
    struct Case {
        const char *name;
        const char *text;
        bool service;
    };
    const Case cases[] = {
        {"a name with an underscore", "host_name.example", false},
        {"an address with a port", "127.0.0.1:783", false},
        {"a last label all digits", "1.2.3.4.5", false},
        {"a service name asked as a host", "_spamd._tcp.example.org", false},
        {"a host name asked as a service", "spamd.example.org", true},
        {"a service with one underscored label", "_spamd.example.org", true},
        {"a service whose host part is empty", "_spamd._tcp.", true},
        {"an underscore alone", "_._tcp.example.org", true},
    };
    // The server never answers: a query would run into the deadline, a
    // refusal comes at once.
    const SilentServer server;
    ASSERT_FALSE(server.address.empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zel_dns_daemon found[4];
        int error = 0;
        const auto start = Clock::now();
        const int count = c.service ? zel_dns_resolve_srv_by(server.address.c_str(), c.text, found, 4, nullptr,
                                                             zel_deadline_after(5), &error)
                                    : zel_dns_resolve_stream_by(server.address.c_str(), c.text, 783, found, 4, nullptr,
                                                                zel_deadline_after(5), &error);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(error, EAI_NONAME);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "a query was sent";
    }
}

TEST(HostDns, BadArgumentsAndServerListsFailWithTheirErrors)
{
    zel_dns_daemon found[1];
    int error = 0;
    EXPECT_EQ(zel_dns_resolve_stream_by(nullptr, "a.example", 783, nullptr, 1, nullptr, ZEL_NO_DEADLINE, &error), 0);
    EXPECT_EQ(error, EAI_FAIL);
    EXPECT_EQ(zel_dns_resolve_stream_by(nullptr, "a.example", 783, found, 0, nullptr, ZEL_NO_DEADLINE, &error), 0);
    EXPECT_EQ(error, EAI_FAIL);
    EXPECT_EQ(zel_dns_resolve_srv_by(nullptr, nullptr, found, 1, nullptr, ZEL_NO_DEADLINE, nullptr), 0);
    EXPECT_EQ(
        zel_dns_resolve_stream_by("not a server", "a.example", 783, found, 1, nullptr, zel_deadline_after(2), &error),
        0);
    EXPECT_EQ(error, EAI_FAIL);

    for (const char *good : {"", "192.0.2.53", "192.0.2.53:5353,[2001:db8::53]:53"})
        EXPECT_EQ(zel_dns_servers_valid(good), 1) << good;
    EXPECT_EQ(zel_dns_servers_valid(nullptr), 1);
    for (const char *bad : {"not a server", "192.0.2.53 192.0.2.54"})
        EXPECT_EQ(zel_dns_servers_valid(bad), 0) << bad;
}

TEST(HostDns, AServerThatNeverAnswersCostsTheDeadlineAndNoMore)
{
    const SilentServer server;
    ASSERT_FALSE(server.address.empty());
    for (const bool service : {false, true}) {
        SCOPED_TRACE(service ? "SRV" : "A and AAAA");
        zel_dns_daemon found[4];
        int error = 0;
        const auto start = Clock::now();
        const zel_deadline by = zel_deadline_after(1);
        const int count = service ? zel_dns_resolve_srv_by(server.address.c_str(), "_spamd._tcp.farm.test", found, 4,
                                                           nullptr, by, &error)
                                  : zel_dns_resolve_stream_by(server.address.c_str(), "spamd.farm.test", 783, found, 4,
                                                              nullptr, by, &error);
        const auto took = Clock::now() - start;
        EXPECT_EQ(count, 0);
        EXPECT_EQ(error, EAI_AGAIN);
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::seconds(3)); // a busy machine's slack, far below c-ares's own tries
    }
}

} // namespace
