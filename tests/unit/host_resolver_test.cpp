// The resolver: look-ups that never leave the machine, entries kept per
// thread, and the strict reading of dotted addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <future>
#include <string>
#include <thread>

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
    int res_errno = -12345;
    hostent *entry = zel_gethostbyname("localhost", &res_errno);
    ASSERT_NE(entry, nullptr) << "res_errno " << res_errno;
    EXPECT_EQ(entry->h_addrtype, AF_INET);
    EXPECT_EQ(entry->h_length, 4);
    EXPECT_EQ(first_address(entry), "127.0.0.1");
    ASSERT_NE(entry->h_name, nullptr);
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

TEST(HostResolver, EachThreadKeepsItsOwnEntry)
{
    int res_errno = 0;
    hostent *mine = zel_gethostbyname("localhost", &res_errno);
    ASSERT_NE(mine, nullptr);

    // Another thread looks up a different address while this thread's entry
    // lives; a numeric name is answered without a query.
    std::string theirs;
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

} // namespace
