// The name table against std::unordered_map over a long run of inserts and erases: an
// erase moves later names back into the hole, and a fault there loses a name or
// finds one that is gone, mostly where runs of used slots wrap past the end.
#include "policy/name_table.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

namespace vorn::policy {
namespace {

TEST(NameTable, HoldsWhatAMapHoldsThroughInsertsAndErases) {
  struct Case {
    const char* name;
    int distinctNames;  // few: the table stays small and its runs wrap often
    std::size_t reserved;
  };
  const Case cases[] = {
      {"a small table that grows", 40, 0},
      {"a reserved table", 40, 1000},
      {"many names, long ones among them", 3000, 0},
      {"a table reserved for a large count, in large blocks", 3000, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NameTable<int> table;
    table.reserve(c.reserved);
    std::unordered_map<std::string, int> expected;
    std::mt19937 random(7);
    for (int step = 0; step < 20000; ++step) {
      const int n = static_cast<int>(random() % static_cast<unsigned>(c.distinctNames));
      // Every seventh name is too long for a string to keep in itself.
      const std::string name = (n % 7 == 0 ? "a-computer-with-a-long-name-" : "pc") + std::to_string(n);
      if (random() % 2 == 0) {
        const int& value = table.insert(name, step);
        expected.try_emplace(name, step);
        ASSERT_EQ(value, expected.at(name)) << "step " << step << ": " << name;
      } else {
        table.erase(name);
        expected.erase(name);
      }
      ASSERT_EQ(table.size(), expected.size()) << "step " << step;
    }
    for (int n = 0; n < c.distinctNames; ++n) {
      const std::string number = std::to_string(n);
      for (const std::string& name : {"pc" + number, "a-computer-with-a-long-name-" + number}) {
        const auto found = expected.find(name);
        const int* value = table.find(name);
        ASSERT_EQ(value != nullptr, found != expected.end()) << name;
        if (value != nullptr) {
          EXPECT_EQ(*value, found->second) << name;
        }
      }
    }
    std::size_t visited = 0;
    table.forEach([&](std::string_view name, int value) {
      ++visited;
      EXPECT_EQ(expected.at(std::string(name)), value) << name;
    });
    EXPECT_EQ(visited, expected.size());
  }
}

}  // namespace
}  // namespace vorn::policy
