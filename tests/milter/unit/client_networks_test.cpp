// The --skip-networks list: what parses, what is refused and why, and
// which client addresses lie inside.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "client_networks.h"

namespace {

using bmimilter::ClientNetworks;

// The error is compared as a whole, so its wording is part of what is tested. An empty entry is
// reported with the full list; the other mistakes quote the entry itself.
TEST(ClientNetworks, AListThatDoesNotParseIsRefusedNamingTheEntry)
{
    struct Case {
        const char *list;
        const char *want_error;
    };
    const Case cases[] = {
        {"", "--skip-networks has an empty entry in \"\""},
        {"10.0.0.0/8,", "--skip-networks has an empty entry in \"10.0.0.0/8,\""},
        {"10.0.0.0/8,,192.0.2.7", "--skip-networks has an empty entry in \"10.0.0.0/8,,192.0.2.7\""},
        {"10.0.0/8", "--skip-networks: \"10.0.0/8\" is no IPv4 or IPv6 address or network"},
        {"mail.example.org", "--skip-networks: \"mail.example.org\" is no IPv4 or IPv6 address or network"},
        {"10.0.0.0/8;192.0.2.0/24",
         "--skip-networks: the prefix length of \"10.0.0.0/8;192.0.2.0/24\" is not a whole number from 0 to 32"},
        {"[2001:db8::]/32", "--skip-networks: \"[2001:db8::]/32\" is no IPv4 or IPv6 address or network"},
        {"/8", "--skip-networks: \"/8\" is no IPv4 or IPv6 address or network"},
        {"10.0.0.0/33", "--skip-networks: the prefix length of \"10.0.0.0/33\" is not a whole number from 0 to 32"},
        {"2001:db8::/129",
         "--skip-networks: the prefix length of \"2001:db8::/129\" is not a whole number from 0 to 128"},
        {"10.0.0.0/", "--skip-networks: the prefix length of \"10.0.0.0/\" is not a whole number from 0 to 32"},
        {"10.0.0.0/-8", "--skip-networks: the prefix length of \"10.0.0.0/-8\" is not a whole number from 0 to 32"},
        {"10.0.0.0/8x", "--skip-networks: the prefix length of \"10.0.0.0/8x\" is not a whole number from 0 to 32"},
        {"10.0.0.0/8/8", "--skip-networks: the prefix length of \"10.0.0.0/8/8\" is not a whole number from 0 to 32"},
        {"10.1.0.0/8", "--skip-networks: \"10.1.0.0/8\" has bits set past its prefix length"},
        {"2001:db8::1/64", "--skip-networks: \"2001:db8::1/64\" has bits set past its prefix length"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        // A fresh string for each case, so a parse that fails without a message cannot pass with
        // the previous one.
        std::string error;
        EXPECT_FALSE(ClientNetworks::parse(c.list, &error));
        EXPECT_EQ(error, c.want_error);
    }
}

TEST(ClientNetworks, AClientMatchesWhenItsAddressLiesInOneOfTheNetworks)
{
    std::string error;
    // Spaces around a comma are accepted, and an entry without a slash stands for that single
    // address. The list mixes both families.
    const auto networks = ClientNetworks::parse("10.0.0.0/8, 2001:db8::/32 ,192.0.2.7,172.16.0.0/12,fe80::1", &error);
    ASSERT_TRUE(networks) << error;
    struct Case {
        // A string_view carries its length, which lets a case hold a NUL inside the address; a
        // plain C string would end there.
        std::string_view address;
        bool inside;
    };
    const Case cases[] = {
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"11.0.0.0", false},
        {"9.255.255.255", false},
        {"192.0.2.7", true},
        {"192.0.2.8", false},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"2001:db8::1", true},
        {"2001:db8:ffff:ffff::", true},
        {"2001:db9::1", false},
        {"IPv6:2001:db8::25", true},
        {"fe80::1", true},
        {"fe80::2", false},
        {"::ffff:10.1.2.3", true},  // an IPv4 client on a dual-stack socket
        {"::ffff:192.0.2.7", true}, //
        {"::ffff:11.1.2.3", false}, //
        {"::10.1.2.3", false},      // IPv4-compatible, not mapped: another address
        {"", false},
        {"unknown", false},
        {"10.1.2.3 ", false},
        {std::string_view("192.0.2.7\0junk", 14), false}, // not read only as far as the NUL
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address));
        EXPECT_EQ(networks->contains(c.address), c.inside);
    }
}

TEST(ClientNetworks, ANetworkHoldsTheClientsOfItsOwnFamilyOnly)
{
    // IPv4 addresses are held as IPv4-mapped IPv6 ones, yet an IPv6 network
    // is no IPv4 one: only a network written in the mapped range
    // (::ffff:0:0/96 or within it) holds IPv4 clients.
    struct Case {
        const char *network;
        const char *client;
        bool inside;
    };
    const Case cases[] = {
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::ffff:203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"0.0.0.0/0", "::", false},
        {"::/0", "2001:db8::1", true},
        {"::/0", "IPv6:::1", true},
        {"::/0", "203.0.113.9", false},
        {"::/0", "::ffff:203.0.113.9", false},
        {"::/1", "10.1.2.3", false},
        {"::/80", "10.1.2.3", false}, // the mapped range lies inside, but not written as such
        {"::/80", "::1", true},
        {"::ffff:0:0/96", "203.0.113.9", true},
        {"::ffff:0:0/96", "::ffff:203.0.113.9", true},
        {"::ffff:0:0/96", "2001:db8::1", false},
        {"::ffff:10.0.0.0/104", "10.9.8.7", true},
        {"::ffff:10.0.0.0/104", "11.9.8.7", false},
        {"::ffff:192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7/32", "192.0.2.7", true},
        {"192.0.2.7/32", "192.0.2.6", false},
        {"2001:db8::/32,0.0.0.0/0", "198.51.100.1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.network) + " holding " + c.client);
        std::string error;
        const auto networks = ClientNetworks::parse(c.network, &error);
        // An assertion, not an expectation: the next line dereferences the result, so a list that
        // fails to parse has to end the test here.
        ASSERT_TRUE(networks) << error;
        EXPECT_EQ(networks->contains(c.client), c.inside);
    }
}

} // namespace
