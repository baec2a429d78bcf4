// A client address or a range of them, as a policy's ADDRESS and ADDRESS_GROUP name
// them: one IPv4 or IPv6 address, or a CIDR range (`10.8.0.0/16`, `fd00::/8`). It is
// what a policy can say about a client that the server observes itself, not what the
// client claims.
//
// An IPv4-mapped IPv6 address (`::ffff:10.8.1.2`) is the IPv4 address it carries, both
// as a range and as an address tested against one, because a dual-stack socket reports
// IPv4 clients in that form. A range must be written with its host bits clear:
// `10.8.0.1/16` is refused (it is most likely a typing error of an address or of a
// prefix length), and the error names the range that was perhaps meant.
// Values; pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::policy {

// One address in its 16-byte IPv6 form; an IPv4 address is kept mapped (::ffff:a.b.c.d).
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool isV4 = false;  // written or reached as IPv4 (mapped addresses included)
};

// Reads an IPv4 address in dotted decimal (four parts 0 to 255, no leading zeros) or an
// IPv6 address (with `::` and an IPv4 tail allowed). Nothing for anything else.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// `bytes` with every bit after the first `bits` cleared.
std::array<std::uint8_t, 16> maskedAddress(std::array<std::uint8_t, 16> bytes, int bits);

class AddressRange {
 public:
  // Reads `text`, an address or `address/prefix`. On failure returns nothing and sets
  // `error` to what was expected, for a policy's error message.
  static std::optional<AddressRange> parse(std::string_view text, std::string& error);

  // Whether the client address `addressText` (as the server's socket gives it) lies in
  // the range; false for a text that is not an address.
  bool contains(std::string_view addressText) const;
  bool contains(const IpAddress& address) const;

  // The range as written in canonical form: `10.8.0.0/16`, `fd00::/8`, a single
  // address without a prefix.
  std::string text() const;

  bool isV4() const { return first_.isV4; }
  // The range's first address; for a single address, the address itself.
  const IpAddress& first() const { return first_; }
  // The prefix length over the 16-byte form: an IPv4 range's counts the 96 bits of the
  // mapping too. An address lies in the range when its first that many bits are the
  // range's (maskedAddress), and, for an IPv4 range, when it is IPv4.
  int mappedPrefixLength() const { return first_.isV4 ? prefix_ + 96 : prefix_; }
  // The prefix length within the address's own family (0..32 or 0..128).
  int prefixLength() const { return prefix_; }

  friend bool operator==(const AddressRange& a, const AddressRange& b) {
    return a.first_.bytes == b.first_.bytes && a.first_.isV4 == b.first_.isV4 &&
           a.prefix_ == b.prefix_;
  }

 private:
  AddressRange(IpAddress first, int prefix) : first_(first), prefix_(prefix) {}
  IpAddress first_;
  int prefix_ = 0;
};

}  // namespace vorn::policy
