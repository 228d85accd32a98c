// The resolver: look-ups that never leave the machine, entries kept per
// thread, the strict reading of dotted addresses, and every stream address
// of a name for callers that try them in turn.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mtahost.h"

namespace {

std::string first_address(const hostent *entry)
{
    if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr)
        return "<none>";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, entry->h_addr_list[0], text, sizeof text);
    return text;
}

TEST(HostResolver, IsReady) { EXPECT_EQ(zel_res_init(), 0); }

TEST(HostResolver, LocalhostResolvesToLoopback)
{
    // Not a likely resolver code, so a failure message that shows it means the look-up never set
    // an error.
    int res_errno = -12345;
    hostent *entry = zel_gethostbyname("localhost", &res_errno);
    ASSERT_NE(entry, nullptr) << "res_errno " << res_errno;
    EXPECT_EQ(entry->h_addrtype, AF_INET);
    EXPECT_EQ(entry->h_length, 4);
    EXPECT_EQ(first_address(entry), "127.0.0.1");
    ASSERT_NE(entry->h_name, nullptr);
    // There must be an alias list even when there are no aliases: a list whose first pointer is
    // null lets callers walk it without checking the list itself.
    ASSERT_NE(entry->h_aliases, nullptr);
    EXPECT_EQ(entry->h_aliases[0], nullptr);
}

// Whether these fail without a query is proven under strace in
// no_dns_query_test.cpp; here, that they fail with EAI_NONAME.
TEST(HostResolver, TextsThatCannotBeHostNamesFailBeforeAnyQuery)
{
    struct Case {
        const char *name;
        std::string host;
    };
    // Several rows sit just past a limit. A label may have 63 characters, so 64 is one too many;
    // four labels of 62, their three dots and ".ee" make 248 + 3 + 3 = 254, one above the 253 that
    // a name may have in text form.
    const Case cases[] = {
        {"a label of 64 characters", std::string(64, 'a') + ".example"},
        {"an empty name", ""},
        {"a dot alone", "."},
        {"an empty label", "spamd..example"},
        {"two final dots", "spamd.example.."},
        {"a name of 254 characters", std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') +
                                         "." + std::string(62, 'd') + ".ee"},
        {"300 digits", std::string(300, '7')},
        {"five numeric parts", "1.2.3.4.5"},
        {"an address with too few parts", "127.1"},
        {"a last label of digits only", "example.123"},
        {"a hyphen alone", "-"},
        {"a label that starts with a hyphen", "-a.example"},
        {"a label that ends with a hyphen", "a-.example"},
        {"an address with a port", "127.0.0.1:783"},
        {"an underscore", "host_name"},
        {"brackets", "[bad]"},
        {"a blank inside", "spamd example"},
        {"blanks around", " localhost "},
        {"a CR-only options file read as one value", "localhost\rPORT=7\rTIMEOUT=9"},
        {"a byte-order mark in front", "\xEF\xBB\xBFlocalhost"},
        {"a letter beyond ASCII", "sp\xC3\xA4md.example"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int res_errno = 0;
        EXPECT_EQ(zel_gethostbyname(c.host.c_str(), &res_errno), nullptr);
        EXPECT_EQ(res_errno, EAI_NONAME) << "got " << gai_strerror(res_errno);
    }
    int res_errno = 0;
    // For a null name only a nonzero error is asked for, not a particular one.
    EXPECT_EQ(zel_gethostbyname(nullptr, &res_errno), nullptr);
    EXPECT_NE(res_errno, 0);
}

TEST(HostResolver, AddressesAndNamesOfTheRightFormAreAnswered)
{
    struct Case {
        const char *name;
        const char *host;
        const char *want;
    };
    // Each is answered from /etc/hosts or read as it stands: no query.
    const Case cases[] = {
        {"a dotted address", "127.0.0.2", "127.0.0.2"},
        {"the all-ones address", "255.255.255.255", "255.255.255.255"},
        {"a name in another case", "LocalHost", "127.0.0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int res_errno = 0;
        EXPECT_EQ(first_address(zel_gethostbyname(c.host, &res_errno)), c.want) << "res_errno " << res_errno;
    }
}

// `mine` is read again only after the other thread has finished its look-up. With one entry shared
// by the process it would then show 127.0.0.2.
TEST(HostResolver, EachThreadKeepsItsOwnEntry)
{
    int res_errno = 0;
    hostent *mine = zel_gethostbyname("localhost", &res_errno);
    ASSERT_NE(mine, nullptr);

    // Another thread looks up a different address while this thread's entry
    // lives; a numeric name is answered without a query.
    std::string theirs;
    // Used only for comparing pointers once the thread has ended, when its entry may be gone. The
    // address text is therefore taken inside the thread, while the entry still exists.
    const hostent *their_entry = nullptr;
    std::thread other([&] {
        int error = 0;
        their_entry = zel_gethostbyname("127.0.0.2", &error);
        theirs = first_address(their_entry);
    });
    other.join();
    EXPECT_EQ(theirs, "127.0.0.2");
    EXPECT_NE(their_entry, mine);
    EXPECT_EQ(first_address(mine), "127.0.0.1") << "the other thread's look-up changed this thread's entry";
}

// The C library's inet_addr accepts short and hexadecimal forms such as "1.2.3" and "0x7f.0.0.1";
// these rows hold zel_inet_addr to four decimal parts, with blanks allowed only around the whole.
TEST(HostResolver, InetAddrReadsOnlyAWholeDottedQuad)
{
    struct Case {
        const char *name;
        const char *text;
        in_addr_t want;
    };
    const Case cases[] = {
        {"blanks where brackets stood are skipped", " 127.0.0.1 ", htonl(0x7f000001)},
        {"a plain address", "10.1.2.3", htonl(0x0a010203)},
        {"tabs around the address are skipped", "\t192.168.0.1\t", htonl(0xc0a80001)},
        {"three parts are not an address", "1.2.3", INADDR_NONE},
        {"an octet over 255 is not an address", "256.1.1.1", INADDR_NONE},
        {"a host name that starts with a digit is not an address", "3mail.example", INADDR_NONE},
        {"an empty text is not an address", "", INADDR_NONE},
        {"blanks alone are not an address", "   ", INADDR_NONE},
        {"five parts are not an address", "1.2.3.4.5", INADDR_NONE},
        {"trailing letters are not an address", "1.2.3.4x", INADDR_NONE},
        {"a blank inside is not an address", "1. 2.3.4", INADDR_NONE},
        {"hexadecimal parts are not an address", "0x7f.0.0.1", INADDR_NONE},
        {"brackets left in place are not an address", "[127.0.0.1]", INADDR_NONE},
        {"a null text is not an address", nullptr, INADDR_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zel_inet_addr(c.text), c.want);
    }
}

// "family address port" of a stream address, e.g. "6 ::1 783".
std::string describe(const sockaddr_storage &address)
{
    // INET6_ADDRSTRLEN is the larger of the two text sizes, so one buffer serves both families.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return "4 " + std::string(text) + " " + std::to_string(ntohs(v4.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return "6 " + std::string(text) + " " + std::to_string(ntohs(v6.sin6_port));
    }
    // An entry of another family, for instance one still zeroed, turns into a text that fails the
    // comparison and shows up in its message.
    return "family " + std::to_string(address.ss_family);
}

// Runs the look-up and turns the filled entries into texts, so tests compare whole lists. Only the
// first `count` entries are described; a count of 0 gives an empty list, and the reason is then in
// *res_errno.
std::vector<std::string> resolve_stream(const char *name, uint16_t port, int most, int *res_errno)
{
    // Has at least one entry even when `most` is 0 or less, while `most` itself is passed on
    // unchanged.
    std::vector<sockaddr_storage> addresses(static_cast<size_t>(most > 0 ? most : 1));
    const int count = zel_resolve_stream(name, port, addresses.data(), most, res_errno);
    std::vector<std::string> got;
    for (int i = 0; i < count; i++)
        got.push_back(describe(addresses[static_cast<size_t>(i)]));
    return got;
}

TEST(HostResolveStream, LiteralsOfEitherFamilyAreReadAsTheyStand)
{
    struct Case {
        const char *name;
        const char *host;
        std::string want;
    };
    // inet_ntop writes lower case, so FE80::A is expected as fe80::a. The mapped address must stay
    // in family 6 and not turn into plain 127.0.0.1.
    const Case cases[] = {
        {"a dotted IPv4 address", "127.0.0.1", "4 127.0.0.1 783"},
        {"the IPv6 loopback", "::1", "6 ::1 783"},
        {"a link-local IPv6 address", "fe80::1", "6 fe80::1 783"},
        {"an IPv4-mapped IPv6 address", "::ffff:127.0.0.1", "6 ::ffff:127.0.0.1 783"},
        {"an IPv6 address in capitals", "FE80::A", "6 fe80::a 783"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int res_errno = -1;
        // Four entries are allowed but exactly one is expected, so a literal reported twice would
        // fail here.
        EXPECT_EQ(resolve_stream(c.host, 783, 4, &res_errno), std::vector<std::string>{c.want})
            << "res_errno " << res_errno;
    }
}

TEST(HostResolveStream, ANameGivesEachOfItsAddressesOnceWithThePort)
{
    int res_errno = 0;
    const std::vector<std::string> got = resolve_stream("localhost", 7830, 16, &res_errno);
    ASSERT_FALSE(got.empty()) << gai_strerror(res_errno);
    // The IPv4 loopback must be present, while ::1 is accepted but not required, since whether
    // localhost has it depends on the machine.
    EXPECT_NE(std::find(got.begin(), got.end(), "4 127.0.0.1 7830"), got.end());
    // A set drops repeats, so equal sizes mean that no address came twice.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "an address came twice";
    for (const auto &address : got)
        EXPECT_TRUE(address == "4 127.0.0.1 7830" || address == "6 ::1 7830") << address;
}

TEST(HostResolveStream, FillsNoMoreThanItIsAllowedAndLeavesTheRestAlone)
{
    sockaddr_storage addresses[3];
    // A pattern no result would leave behind. Two entries are allowed and one is found, so the
    // second and third must both keep all their 0xA5 bytes: the unused one within the limit as
    // well as the one beyond it.
    std::memset(addresses, 0xA5, sizeof addresses);
    int res_errno = 0;
    ASSERT_EQ(zel_resolve_stream("::1", 25, addresses, 2, &res_errno), 1);
    EXPECT_EQ(describe(addresses[0]), "6 ::1 25");
    const unsigned char *rest = reinterpret_cast<const unsigned char *>(&addresses[1]);
    EXPECT_TRUE(std::all_of(rest, rest + 2 * sizeof(sockaddr_storage), [](unsigned char b) { return b == 0xA5; }))
        << "entries past the count were written";

    // No room at all, or nowhere to put it: refused before any look-up.
    res_errno = 0;
    EXPECT_EQ(zel_resolve_stream("localhost", 25, addresses, 0, &res_errno), 0);
    EXPECT_EQ(res_errno, EAI_FAIL);
    res_errno = 0;
    EXPECT_EQ(zel_resolve_stream("localhost", 25, nullptr, 4, &res_errno), 0);
    EXPECT_EQ(res_errno, EAI_FAIL);
    // The literal alone fills the single entry allowed, so the call succeeds with nowhere to store
    // an error.
    EXPECT_EQ(zel_resolve_stream("::1", 25, addresses, 1, nullptr), 1) << "a null res_errno must be allowed";
}

// As for zel_gethostbyname: none of these may become a query.
TEST(HostResolveStream, TextsThatAreNeitherLiteralsNorHostNamesFailWithoutAQuery)
{
    struct Case {
        const char *name;
        std::string host;
    };
    // A literal with something added is neither a literal nor a host name: brackets, a zone, a
    // port or blanks must not be trimmed away or passed on as a name.
    const Case cases[] = {
        {"an IPv6 address in brackets (the caller takes them off)", "[::1]"},
        {"an IPv6 address with a zone", "fe80::1%lo"},
        {"an IPv6 address with blanks", " ::1"},
        {"an IPv6 address with too many groups", "1:2:3:4:5:6:7:8:9"},
        {"an IPv4 address with a port", "127.0.0.1:783"},
        {"five numeric parts", "1.2.3.4.5"},
        {"a path of a local socket", "/run/spamd.sock"},
        {"an underscore", "host_name"},
        {"an empty name", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int res_errno = 0;
        const std::vector<std::string> got = resolve_stream(c.host.c_str(), 783, 4, &res_errno);
        // The text after << is evaluated only when the expectation fails, that is when `got` has
        // an entry, so front() is not called on an empty list.
        EXPECT_TRUE(got.empty()) << got.front();
        EXPECT_EQ(res_errno, EAI_NONAME) << "got " << gai_strerror(res_errno);
    }
    int res_errno = 0;
    // Name, target and room are all missing at once; the call must still return 0 and set some
    // error.
    EXPECT_EQ(zel_resolve_stream(nullptr, 783, nullptr, 0, &res_errno), 0);
    EXPECT_NE(res_errno, 0);
}

} // namespace
