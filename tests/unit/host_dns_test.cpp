// The DNS look-ups with TTLs: texts that are never asked about, server
// lists that cannot be used, a server that never answers, which must not
// hold the caller past its deadline, and answers that only a scripted
// server gives on purpose (more SRV records than fit, a name left
// unanswered).  Answers from a real server are the farm test's
// (tests/farm, dnsmasq in a namespace of its own).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mtahost.h"
#include "loopback_socket.h"
#include "mtahost.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// "127.0.0.1:PORT" of the UDP socket `fd`, bound there, or empty when it
// cannot be.
std::string bound_to_loopback(int fd)
{
    const uint16_t port = testing_support::bind_to_loopback(fd);
    return port != 0 ? "127.0.0.1:" + std::to_string(port) : "";
}

// A UDP socket on 127.0.0.1 that takes queries and answers none.
struct SilentServer {
    mtahost::Descriptor socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    std::string address = bound_to_loopback(socket.get());
};

// A UDP server on 127.0.0.1 that answers from a table: for a name and a
// type, the answer records' data (already in wire form) and their TTL; a
// question left unanswered gets no answer at all, and any other an
// answer with no records.
class ScriptedDnsServer {
public:
    struct Records {
        std::vector<std::string> data;
        uint32_t ttl = 60;
    };

    ScriptedDnsServer() : address_(bound_to_loopback(socket_.get())) {}
    ~ScriptedDnsServer()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    void answer(const std::string &name, uint16_t type, Records records) { table_[{name, type}] = std::move(records); }
    void leave_unanswered(const std::string &name, uint16_t type) { silent_.emplace_back(name, type); }
    void start()
    {
        thread_ = std::thread([this] { serve(); });
    }
    const std::string &address() const { return address_; }

    static std::string labels(const std::string &name)
    {
        std::string wire;
        for (std::size_t start = 0; start < name.size();) {
            const std::size_t dot = std::min(name.find('.', start), name.size());
            wire += static_cast<char>(dot - start);
            wire += name.substr(start, dot - start);
            start = dot + 1;
        }
        return wire + '\0';
    }
    static std::string u16(uint16_t value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)}; }
    static std::string srv(uint16_t priority, uint16_t weight, uint16_t port, const std::string &target)
    {
        return u16(priority) + u16(weight) + u16(port) + labels(target);
    }
    static std::string ipv4(const char *text)
    {
        in_addr address{};
        inet_pton(AF_INET, text, &address);
        return std::string(reinterpret_cast<const char *>(&address), 4);
    }

private:
    void serve()
    {
        for (int turns = 0; !stopping_ && turns < 10'000; turns++) {
            pollfd wait{socket_.get(), POLLIN, 0};
            if (poll(&wait, 1, 50) <= 0)
                continue;
            char query[512];
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t got =
                recvfrom(socket_.get(), query, sizeof query, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
            if (got < 17)
                continue;
            std::string name;
            std::size_t at = 12;
            while (at < static_cast<std::size_t>(got) && query[at] != 0) {
                const std::size_t length = static_cast<unsigned char>(query[at]);
                name += (name.empty() ? "" : ".") + std::string(query + at + 1, length);
                at += length + 1;
            }
            const std::size_t question_end = at + 5;
            if (question_end > static_cast<std::size_t>(got))
                continue;
            const uint16_t type = static_cast<uint16_t>((static_cast<unsigned char>(query[at + 1]) << 8) |
                                                        static_cast<unsigned char>(query[at + 2]));
            if (std::find(silent_.begin(), silent_.end(), std::pair(name, type)) != silent_.end())
                continue;
            const auto found = table_.find({name, type});
            const Records none;
            const Records &records = found != table_.end() ? found->second : none;
            std::string reply(query, question_end);
            reply[2] = static_cast<char>(0x81);
            reply[3] = static_cast<char>(0x80);
            reply.replace(6, 2, u16(static_cast<uint16_t>(records.data.size())));
            reply.replace(8, 4, std::string(4, '\0'));
            for (const std::string &data : records.data) {
                reply += u16(0xc00c) + u16(type) + u16(1);
                reply += u16(static_cast<uint16_t>(records.ttl >> 16)) + u16(static_cast<uint16_t>(records.ttl));
                reply += u16(static_cast<uint16_t>(data.size())) + data;
            }
            sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), from_length);
        }
    }

    mtahost::Descriptor socket_{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    std::string address_;
    std::map<std::pair<std::string, uint16_t>, Records> table_;
    std::vector<std::pair<std::string, uint16_t>> silent_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;

// More SRV records than the caller takes: the best priority is kept,
// wherever the server put it in its answer.
TEST(HostDns, TheBestPrioritiesAreKeptWhenTheRecordsDoNotAllFit)
{
    using S = ScriptedDnsServer;
    S server;
    ASSERT_FALSE(server.address().empty());
    server.answer("_spamd._tcp.t.test", kTypeSrv,
                  {{S::srv(20, 1, 783, "b1.t.test"), S::srv(20, 1, 783, "b2.t.test"), S::srv(10, 1, 784, "a.t.test")}});
    server.answer("b1.t.test", kTypeA, {{S::ipv4("10.0.0.1")}});
    server.answer("b2.t.test", kTypeA, {{S::ipv4("10.0.0.2")}});
    server.answer("a.t.test", kTypeA, {{S::ipv4("10.0.0.3")}});
    server.start();
    zel_dns_daemon found[2];
    int error = 0;
    const int count = zel_dns_resolve_srv_by(server.address().c_str(), "_spamd._tcp.t.test", found, 2, nullptr,
                                             zel_deadline_after(5), &error);
    ASSERT_EQ(count, 2) << error;
    EXPECT_STREQ(found[0].target, "a.t.test");
    EXPECT_EQ(found[0].priority, 10);
    EXPECT_STREQ(found[1].target, "b1.t.test") << "the server's order within a priority";
}

// A name of the answer that goes unanswered (a time-out) makes the answer
// short-lived, so that its daemons are asked for again soon rather than
// after the others' TTL; one that has no records does not.
TEST(HostDns, AnUnansweredNameMakesTheAnswerShortLived)
{
    using S = ScriptedDnsServer;
    struct Case {
        const char *name;
        bool service;
        bool all_answered;
        uint32_t want_ttl;
    };
    const Case cases[] = {
        {"an SRV target left unanswered", true, false, 5},
        {"every SRV target answered", true, true, 3600},
        {"a name's AAAA left unanswered", false, false, 5},
        {"a name with A records and no AAAA", false, true, 3600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        S server;
        ASSERT_FALSE(server.address().empty());
        server.answer("_spamd._tcp.t.test", kTypeSrv,
                      {{S::srv(10, 1, 783, "ok.t.test"), S::srv(10, 1, 783, "lost.t.test")}});
        server.answer("ok.t.test", kTypeA, {{S::ipv4("10.0.0.1")}, 3600});
        server.answer("lost.t.test", kTypeA, {{S::ipv4("10.0.0.2")}, 3600});
        if (!c.all_answered) {
            server.leave_unanswered(c.service ? "lost.t.test" : "ok.t.test", kTypeAaaa);
            server.leave_unanswered("lost.t.test", kTypeA);
        }
        server.start();
        zel_dns_daemon found[4];
        uint32_t ttl = 0;
        int error = 0;
        // An answered call returns with its last answer: the long bound is
        // only a busy machine's room.
        const zel_deadline by = zel_deadline_after(c.all_answered ? 10 : 1);
        const int count =
            c.service
                ? zel_dns_resolve_srv_by(server.address().c_str(), "_spamd._tcp.t.test", found, 4, &ttl, by, &error)
                : zel_dns_resolve_stream_by(server.address().c_str(), "ok.t.test", 783, found, 4, &ttl, by, &error);
        EXPECT_GE(count, 1) << error;
        EXPECT_EQ(ttl, c.want_ttl);
    }
}

// No target gives an address: a target that went unanswered is the error
// (try again), whatever the order, not one that has no records.
TEST(HostDns, AnUnansweredTargetIsTheErrorWhenNoneGivesAnAddress)
{
    using S = ScriptedDnsServer;
    for (const bool unanswered_first : {true, false}) {
        SCOPED_TRACE(unanswered_first ? "the unanswered target first" : "the unanswered target last");
        S server;
        ASSERT_FALSE(server.address().empty());
        const std::string lost = S::srv(10, 1, 783, "lost.t.test");
        const std::string empty = S::srv(10, 1, 783, "empty.t.test");
        server.answer("_spamd._tcp.t.test", kTypeSrv,
                      {unanswered_first ? std::vector{lost, empty} : std::vector{empty, lost}});
        server.leave_unanswered("lost.t.test", kTypeA);
        server.leave_unanswered("lost.t.test", kTypeAaaa);
        server.start();
        zel_dns_daemon found[4];
        int error = 0;
        EXPECT_EQ(zel_dns_resolve_srv_by(server.address().c_str(), "_spamd._tcp.t.test", found, 4, nullptr,
                                         zel_deadline_after(1), &error),
                  0);
        EXPECT_EQ(error, EAI_AGAIN);
    }
}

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

    for (const char *good : {"", "192.0.2.53", "192.0.2.53:5353,[2001:db8::53]:53", "::1", "[::1]:65535"})
        EXPECT_EQ(zel_dns_servers_valid(good), 1) << good;
    EXPECT_EQ(zel_dns_servers_valid(nullptr), 1);
    // What c-ares's own reader would take as some other server.
    for (const char *bad :
         {"not a server", "192.0.2.53 192.0.2.54", "127.0.0.1:80837", "127.0.0.1:0", "127.0.0.1:", "127.0.0.1:053",
          "[::1]:", "[::1", "1.2.3", ":53", "192.0.2.53,", ",192.0.2.53", "192.0.2.53:+53"})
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
        EXPECT_LT(took, std::chrono::seconds(4)); // a busy machine's slack, below c-ares's own tries (about 5 s)
    }
}

} // namespace
