// Address ranges: what is accepted and how it is written back, which addresses a range
// holds at the edges of its prefix, and IPv4 clients reported in IPv6 form.
#include "policy/address_range.h"

#include <gtest/gtest.h>

namespace vorn::policy {
namespace {

TEST(AddressRangeParse, AcceptsAddressesAndRangesInCanonicalForm) {
  const struct {
    const char* written;
    const char* canonical;
  } cases[] = {
      {"10.8.0.0/16", "10.8.0.0/16"},
      {"10.8.1.2", "10.8.1.2"},
      {"10.8.1.2/32", "10.8.1.2"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255", "255.255.255.255"},
      {"fd00::/8", "fd00::/8"},
      {"FD00:0:0:0:0:0:0:0/8", "fd00::/8"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::", "::"},
      {"::/0", "::/0"},
      {"::1", "::1"},
      {"::ffff:10.8.1.2", "10.8.1.2"},
      {"::ffff:10.8.0.0/112", "10.8.0.0/16"},
      {"::ffff:0a08:0102", "10.8.1.2"},
      {"64:ff9b::10.8.1.2", "64:ff9b::a08:102"},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::optional<AddressRange> range = AddressRange::parse(c.written, error);
    // An assert rather than an expect, so a failed parse stops before range is dereferenced, and
    // the parser's message is shown beside the written text.
    ASSERT_TRUE(range) << c.written << ": " << error;
    EXPECT_EQ(range->text(), c.canonical) << c.written;
  }
}

TEST(AddressRangeParse, RefusesWithWhatWasExpected) {
  const struct {
    const char* written;
    const char* error;
  } cases[] = {
      {"10.8.0.0/33", "expected a prefix length from 0 to 32 after the \"/\" of \"10.8.0.0/33\""},
      {"fd00::/129", "expected a prefix length from 0 to 128 after the \"/\" of \"fd00::/129\""},
      {"10.8.0.0/", "expected a prefix length from 0 to 32 after the \"/\" of \"10.8.0.0/\""},
      {"10.8.0.0/016", "expected a prefix length from 0 to 32 after the \"/\" of \"10.8.0.0/016\""},
      {"10.8.0.0/16/8", "expected a prefix length from 0 to 32 after the \"/\" of \"10.8.0.0/16/8\""},
      {"10.8.0.0/-1", "expected a prefix length from 0 to 32 after the \"/\" of \"10.8.0.0/-1\""},
      {"10.8.0.1/16",
       "\"10.8.0.1/16\" has bits set after its /16 prefix; expected the range's first address, as "
       "in 10.8.0.0/16"},
      {"fd00::1/8",
       "\"fd00::1/8\" has bits set after its /8 prefix; expected the range's first address, as in "
       "fd00::/8"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(AddressRange::parse(c.written, error)) << c.written;
    EXPECT_EQ(error, c.error) << c.written;
  }
  // Texts that are no address at all, such as a short or overlong form, an octet over 255, a
  // leading zero, a second "::" or a zone suffix. Only the start of their message is checked.
  const char* notAddresses[] = {"",          "10.8.0",     "10.8.0.256", "10.8.0.1.2", "010.8.0.1",
                                "10..0.1",   "vpn",        "1:2:3:4:5:6:7:8:9",         "1::2::3",
                                "12345::",   "::ffff:10.8.1", "fe80::1%eth0"};
  for (const char* text : notAddresses) {
    std::string error;
    EXPECT_FALSE(AddressRange::parse(text, error)) << text;
    EXPECT_NE(error.find("expected an IPv4 or IPv6 address or a CIDR range"), std::string::npos)
        << text << ": " << error;
  }
}

TEST(AddressRangeContains, HoldsExactlyTheAddressesOfItsPrefix) {
  const struct {
    const char* range;
    const char* address;
    bool contained;
  } cases[] = {
      {"10.8.0.0/16", "10.8.0.0", true},
      {"10.8.0.0/16", "10.8.255.255", true},
      {"10.8.0.0/16", "10.9.0.0", false},
      {"10.8.0.0/16", "10.7.255.255", false},
      {"10.8.0.0/15", "10.9.255.255", true},
      {"10.8.0.0/15", "10.10.0.0", false},
      {"10.8.1.2", "10.8.1.2", true},
      {"10.8.1.2", "10.8.1.3", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.128", true},
      // An IPv4 client on a dual-stack socket is reported as a mapped address.
      {"10.8.0.0/16", "::ffff:10.8.1.2", true},
      {"10.8.0.0/16", "::FFFF:10.9.1.2", false},
      {"::ffff:10.8.1.2", "10.8.1.2", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe00::1", false},
      {"fd00::/8", "10.8.1.2", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"::/0", "fe80::1", true},
      // IPv4 ranges hold no IPv6 address that only resembles an IPv4 one.
      {"10.8.0.0/16", "::10.8.1.2", false},
      {"10.8.0.0/16", "not an address", false},
      {"10.8.0.0/16", "", false},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::optional<AddressRange> range = AddressRange::parse(c.range, error);
    ASSERT_TRUE(range) << c.range << ": " << error;
    // contains() takes text, and an address that does not parse is simply not held (the last two
    // cases); it is not an error.
    EXPECT_EQ(range->contains(c.address), c.contained) << c.range << " holds " << c.address;
  }
}

}  // namespace
}  // namespace vorn::policy
