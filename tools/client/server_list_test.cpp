// Reading a list of server addresses, and the memory of which server answered last.
#include "tools/client/server_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::client {
namespace {

// Valid lists: a trailing slash is dropped, blanks and tabs around an address are trimmed, and the
// scheme's letters are kept as written although they are matched without regard to case.
TEST(ServerListTest, AddressesOfAList) {
  const struct {
    const char* name;
    std::string urls;
    std::vector<std::string> addresses;
  } cases[] = {
      {"one address", "http://tokens:8080", {"http://tokens:8080"}},
      {"one address with a trailing slash", "http://tokens:8080/", {"http://tokens:8080"}},
      {"two addresses", "http://a:8080,http://b:9000/", {"http://a:8080", "http://b:9000"}},
      {"blanks around the addresses", " http://a:8080 ,\thttp://b:9000\t",
       {"http://a:8080", "http://b:9000"}},
      {"scheme in capitals", "HTTP://a:8080,Http://b:8080", {"HTTP://a:8080", "Http://b:8080"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> addresses;
    std::string why;
    EXPECT_TRUE(serverAddresses(c.urls, addresses, why)) << c.name << ": " << why;
    EXPECT_EQ(addresses, c.addresses) << c.name;
  }
}

TEST(ServerListTest, ListsWithAnAddressThatIsNoServer) {
  const struct {
    const char* name;
    std::string urls;
    const char* said;  // in the reason
  } cases[] = {
      {"nothing", "", "not a plain HTTP server address"},
      {"no host", "http://", "not a plain HTTP server address"},
      {"HTTPS second", "http://a:8080,https://b:8443", "https://b:8443"},
      {"no scheme last", "http://a:8080,http://b:8080,c:8080", "c:8080"},
      {"comma at the end", "http://a:8080,", "empty address"},
      {"comma at the start", ",http://a:8080", "empty address"},
      {"two commas", "http://a:8080,,http://b:8080", "empty address"},
      {"only blanks between commas", "http://a:8080, ,http://b:8080", "empty address"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> addresses;
    std::string why;
    EXPECT_FALSE(serverAddresses(c.urls, addresses, why)) << c.name;
    EXPECT_NE(why.find(c.said), std::string::npos) << c.name << ": " << why;
  }
}

// The memory is the process's: each test names lists of its own.
TEST(ServerListTest, RequestsStartAtTheServerThatAnsweredLast) {
  const std::string list = "http://first.memory.test:1,http://second.memory.test:2";
  // The same servers in another order make another list, since the memory is keyed by the whole
  // text.
  const std::string other = "http://second.memory.test:2,http://first.memory.test:1";
  EXPECT_EQ(firstServerToTry(list, 2), 0u) << "before any answer";

  // Position 1 is below the count of 2, so it comes back unchanged.
  noteServerAnswered(list, 1);
  EXPECT_EQ(firstServerToTry(list, 2), 1u);
  EXPECT_EQ(firstServerToTry(other, 2), 0u) << "another list, although of the same servers";

  // A later answer replaces the earlier note for the same list.
  noteServerAnswered(list, 0);
  EXPECT_EQ(firstServerToTry(list, 2), 0u);
}

}  // namespace
}  // namespace vorn::client
