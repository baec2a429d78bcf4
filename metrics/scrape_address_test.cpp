/*
 * Checks isScrapeAddressValid against one table. Four accepted forms span the extremes of each
 * number. The rejected forms cover missing parts, out-of-range ports and octets, leading zeros,
 * signs, blanks, extra groups, host names and IPv6.
 */
#include "metrics/scrape_address.h"

#include <gtest/gtest.h>

namespace {

TEST(ScrapeAddress, OnlyAnIPv4AddressAndAPort) {
  struct Case {
    const char* text;
    bool valid;
  };
  // 99999 is read whole and fails the 65535 limit. 123456 fails earlier, because readNumber stops
  // after five digits and finds another digit.
  const Case cases[] = {
      {"127.0.0.1:9464", true},
      {"0.0.0.0:1", true},
      {"255.255.255.255:65535", true},
      {"10.0.0.7:80", true},
      {"", false},
      {"9464", false},                       // civetweb: every address
      {":9464", false},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:99999", false},
      {"127.0.0.1:123456", false},
      {"127.0.0.1:09464", false},
      {"127.0.0.1:+9464", false},
      {"127.0.0.1:9464s", false},             // civetweb: TLS
      {"127.0.0.1:9464,127.0.0.2:9464", false},  // civetweb: two listeners
      {"127.0.0.1: 9464", false},
      {" 127.0.0.1:9464", false},
      {"127.0.0.1:9464 ", false},
      {"256.0.0.1:9464", false},
      {"127.0.0.01:9464", false},
      {"127.0.1:9464", false},
      {"127.0.0.0.1:9464", false},
      {"127..0.1:9464", false},
      {"localhost:9464", false},
      {"[::1]:9464", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vorn::isScrapeAddressValid(c.text), c.valid) << '"' << c.text << '"';
  }
}

}  // namespace
