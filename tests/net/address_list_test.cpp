// Allow-lists as operators write them: single addresses and CIDR ranges of
// both families, IPv4-mapped peers of a dual-stack socket, and entries that
// must be refused rather than read as something wider.

#include "net/address_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AddressListTest, PeersInAndOutOfTheRanges) {
    struct Case {
        const char* list;
        const char* peer;
        bool contained;
    } cases[] = {
        {"192.168.1.9", "192.168.1.9", true},
        {"192.168.1.9", "192.168.1.10", false},
        {"192.168.1.0/24", "192.168.1.255", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"10.1.2.3/8", "10.200.0.1", true},  // host bits of a range do not count
        {"10.0.0.0/9", "10.127.255.255", true},
        {"10.0.0.0/9", "10.128.0.0", false},
        {"0.0.0.0/0", "203.0.113.7", true},
        {"0.0.0.0/0", "::1", false},                  // families never mix
        {"192.168.1.9", "::ffff:192.168.1.9", true},  // a dual-stack socket's IPv4 peer
        {"::ffff:192.168.1.0/120", "192.168.1.77", true},
        {"::1", "::1", true},
        {"::1", "0:0:0:0:0:0:0:1", true},
        {"fe80::/10", "fe80::1234", true},
        {"fe80::/10", "fec0::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"10.0.0.5, 10.0.0.6;10.0.0.7\n 10.0.0.8", "10.0.0.8", true},
        {"10.0.0.5 10.0.0.6", "10.0.0.7", false},
        {"10.0.0.5", "", false},
        {"10.0.0.5", "host.example", false},
        {"", "10.0.0.5", false},
    };
    for (const Case& c : cases) {
        CAddressList list;
        std::string bad;
        ASSERT_TRUE(list.Parse(c.list, bad)) << c.list << " refused at " << bad;
        EXPECT_EQ(list.Contains(c.peer), c.contained) << c.list << " / " << c.peer;
    }
}

TEST(AddressListTest, EntriesThatAreNoAddressOrRangeAreRefusedWhole) {
    struct Case {
        const char* list;
        const char* badEntry;
    } cases[] = {
        {"10.0.0.300", "10.0.0.300"},
        {"10.0.0.0/33", "10.0.0.0/33"},
        {"10.0.0.0/", "10.0.0.0/"},
        {"10.0.0.0/-1", "10.0.0.0/-1"},
        {"10.0.0.0/8x", "10.0.0.0/8x"},
        {"::1/129", "::1/129"},
        {"::ffff:10.0.0.0/95", "::ffff:10.0.0.0/95"},  // wider than the IPv4 space
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"10.0.0.1 gateway.local", "gateway.local"},
        {"10.0.0.0-10.0.0.9", "10.0.0.0-10.0.0.9"},
        {"*", "*"},
    };
    for (const Case& c : cases) {
        CAddressList list;
        std::string kept;
        ASSERT_TRUE(list.Parse("127.0.0.1", kept));
        std::string bad;
        EXPECT_FALSE(list.Parse(c.list, bad)) << c.list;
        EXPECT_EQ(bad, c.badEntry);
        // A refused text leaves the list as it was: nothing is opened or closed by half.
        EXPECT_TRUE(list.Contains("127.0.0.1")) << c.list;
        EXPECT_EQ(list.GetSize(), 1u);
    }
}

TEST(AddressListTest, CanonicalTextsNameOneAddressOnce) {
    EXPECT_EQ(CAddressList::Canonical("::FFFF:10.0.0.5"), "10.0.0.5");
    EXPECT_EQ(CAddressList::Canonical("0:0::1"), "::1");
    EXPECT_EQ(CAddressList::Canonical("192.168.001.9"), "");  // inet_pton refuses leading zeros
    EXPECT_EQ(CAddressList::Canonical(" 10.0.0.5"), "");
    EXPECT_TRUE(CAddressList::IsAddress("2001:db8::1"));
    EXPECT_FALSE(CAddressList::IsAddress("2001:db8::/32"));
}

}  // namespace
