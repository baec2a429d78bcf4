// Fuzzes the renewal: any text a client puts after the token path reaches
// TokenTable::renewLease, which decodes it, takes it apart and looks for the lease it names
// in a small table. It must not crash, may throw only std::invalid_argument or
// std::out_of_range (a grant time that is no number; the web server drops those), and
// may change at most the expiry of the one lease it reports as renewed.
//
// Input: the first byte chooses how the rest reaches renewLease. "P": the rest is a
// plain renewal text that is encoded first, so the fuzzer can explore the fields
// behind the decoder (XOR with a position key is not something it finds by mutation);
// in a plain text the 8 bytes "SERVERID" stand for this server's identifier, which
// depends on the host name. Any other first byte: the rest is sent as it is.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/reply_encoding.h"
#include "tokens/token_table.h"

namespace {

using fuzzing::fixedNow;

std::vector<vorn::TokenLease> smallTable() {
  return {
      vorn::TokenLease(4, 2, 1798675200, "A1B2C3D4", "alice", "10.0.0.7", fixedNow, fixedNow + 7200,
                 "PC7", "7.1"),
      vorn::TokenLease(4, 2, 0, "B", "bob", "10.0.0.8", fixedNow - 600, fixedNow + 300, "", ""),
      vorn::TokenLease(4, 2, 0, "", "nobody", "10.0.0.9", 0, fixedNow, "", ""),
      vorn::TokenLease(4, 2, 0, "-1", "dash", "10.0.0.10", -1, fixedNow + 1, "", ""),
  };
}

Data& state() {
  static Data data("Fuzz Renewal", "", fuzzing::prepareProcess());
  return data;
}

// The identifier of the server the table belongs to; the same for every table of the
// state.
const std::string& serverIdentifier() {
  static const vorn::TokenTable table(state(), {});
  return table.serverIdentifier();
}

std::string textFrom(const std::uint8_t* bytes, std::size_t size) {
  std::string rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  if (bytes[0] != 'P') return rest;
  const std::string placeholder = "SERVERID";
  for (std::size_t at = rest.find(placeholder); at != std::string::npos;
       at = rest.find(placeholder, at + serverIdentifier().size())) {
    rest.replace(at, placeholder.size(), serverIdentifier());
  }
  return vorn::encodeReply(rest, vorn::profile().encodingOffset(), vorn::profile().encodingStep());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  fuzzing::prepareProcess();
  Data& data = state();
  data.tokenCount = 4;
  vorn::TokenTable table(data, smallTable());
  const std::string encoded = textFrom(bytes, size);

  bool renewed = false;
  try {
    renewed = table.renewLease(encoded);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }

  const std::vector<vorn::TokenLease> before = smallTable();
  std::vector<vorn::TokenLease> after;
  table.read(false, [&](const vorn::LeaseList& held) { after = held.toVector(); });
  if (after.size() != before.size()) fuzzing::fail("the table changed size", encoded);
  int changed = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (after[i].expiresAt == before[i].expiresAt) continue;
    ++changed;
    if (after[i].expiresAt != fixedNow + vorn::profile().renewalSeconds()) {
      fuzzing::fail("a renewal set another expiry", encoded);
    }
  }
  if (changed != (renewed ? 1 : 0)) {
    fuzzing::fail(renewed ? "reported a renewal but changed no lease, or several"
                          : "changed a lease without reporting a renewal",
                  encoded);
  }
  return 0;
}
