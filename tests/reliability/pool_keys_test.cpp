// The history test's reader of a pool's keys: a read must never show fewer leases than
// the keys hold, nor lose a lease's grant time, or the checker would prove nothing.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/token_lease.h"
#include "tests/reliability/pool_keys.h"

namespace {

using namespace rel::history;
using Keys = std::vector<std::pair<std::string, std::string>>;

const std::string prefix = poolPrefix("p");

std::string hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string slotKey(long slot) {
  const std::string digits = std::to_string(slot);
  return prefix + "slots/" + std::string(10 - digits.size(), '0') + digits;
}

// The ids/ key and value of a lease of `id` granted at `issuedAt`, in slot `slot`.
std::pair<std::string, std::string> idKey(const std::string& id, std::int64_t issuedAt, long slot) {
  const vorn::TokenLease lease(4, 2, 1798675200, id, "login", "127.0.0.1", issuedAt,
                               issuedAt + 7200, "PC", "1.0");
  std::string text;
  vorn::appendLease(text, lease);
  const nlohmann::json value = {{"lease", text}, {"slot", slot}, {"write", "a:1"}};
  return {prefix + "ids/" + hex(id), value.dump()};
}

struct Case {
  const char* name;
  Keys keys;
  long size;
  // Identifier, slot and grant time of each lease, in the reader's order.
  std::vector<std::tuple<std::string, long, std::int64_t>> leases;
};

TEST(PoolKeys, EveryLeaseOfTheKeysWithItsSlotAndGrantTime) {
  const Case cases[] = {
      {"two leases in their slots, and keys of other kinds",
       {{prefix + "settings", R"({"pool":5,"date":1798675200})"},
        {slotKey(0), hex("0000000a")}, idKey("0000000a", 1000, 0),
        {slotKey(3), hex("0100000b")}, idKey("0100000b", 2000, 3),
        {prefix + "servers/abc", "{}"}, {prefix + "receipts/abc/1", ""}},
       5,
       {{"0000000a", 0, 1000}, {"0100000b", 3, 2000}}},
      {"a slot whose lease is missing, and a lease in no slot, both count",
       {{prefix + "settings", R"({"pool":2})"}, {slotKey(1), hex("0000000a")},
        idKey("0100000b", 2000, 0)},
       2,
       {{"0000000a", 1, 0}, {"0100000b", -1, 2000}}},
      {"one identifier in two slots shows as two leases",
       {{slotKey(0), hex("0000000a")}, {slotKey(1), hex("0000000a")},
        idKey("0000000a", 1000, 0)},
       -1,
       {{"0000000a", 0, 1000}, {"0000000a", 1, 1000}}},
      {"settings of another type leave the size unknown",
       {{prefix + "settings", R"({"pool":"5"})"}}, -1, {}},
  };
  for (const Case& c : cases) {
    const PoolKeys pool = poolOfKeys(prefix, c.keys);
    EXPECT_EQ(pool.size, c.size) << c.name;
    std::vector<std::tuple<std::string, long, std::int64_t>> leases;
    for (const ReadLease& lease : pool.leases) leases.emplace_back(lease.id, lease.slot, lease.issuedAt);
    EXPECT_EQ(leases, c.leases) << c.name;
  }
}

}  // namespace
