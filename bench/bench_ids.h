// The names the benchmark gives its leases, shared by the bench server (which fills
// the table with them) and the driver (which grants and renews them): lease `i` has
// the 8-byte token identifier "R" + 7 decimal digits, so identifiers never get cut.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

inline std::string leaseTokenId(std::uint32_t i) {
  char text[16];
  std::snprintf(text, sizeof text, "R%07u", static_cast<unsigned>(i % 10000000u));
  return text;
}

inline std::string leaseLogin(std::uint32_t i) {
  char text[16];
  std::snprintf(text, sizeof text, "user%05u", static_cast<unsigned>(i % 100000u));
  return text;
}

inline std::string leaseComputer(std::uint32_t i) {
  char text[16];
  std::snprintf(text, sizeof text, "PC%05u", static_cast<unsigned>(i % 100000u));
  return text;
}

inline constexpr char leaseAppVersion[] = "7.1";

}  // namespace bench
