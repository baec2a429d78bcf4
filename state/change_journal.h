// The change journal: what changed in the token table since its state record was last
// written, one entry per change, so that a change costs bytes in proportion to itself
// instead of a rewrite of the whole record. Loading reads the record, then replays the
// journal that follows it.
//
// An entry is a 4-byte CRC-32 of its kind and payload, the payload's length in 4 bytes
// (both little-endian), one byte for its kind, then the payload. The first entry names
// the state record the journal follows (its length and CRC-32), so that a journal left
// beside an older or newer record is recognised and ignored. The kinds:
//   - snapshot: "<length>|<crc>" of the state record, first entry only;
//   - grant: a lease in its text form; the identifier's leases go, the lease is appended;
//   - renewal: "<identifier>|<issuedAt>|<expiresAt>" (identifier escaped as in the record);
//   - removal: the escaped identifier whose leases go.
// A replay stops at the first entry that is cut short, fails its checksum or is of a
// kind this program does not know: a crash may leave a torn last entry, and nothing
// after a damaged one can be trusted.
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "state/lease_list.h"
#include "state/token_lease.h"

namespace vorn::journal {

// The journal that follows the state record `record`, before any change: its first
// entry.
std::string start(const std::string& record);

// One entry each, to be appended.
std::string grant(const TokenLease& lease);
std::string renewal(const std::string& tokenId, std::int64_t issuedAt, std::int64_t expiresAt);
std::string removal(const std::string& tokenId);

// How a replay ended.
enum class End {
  complete,        // every entry applied
  empty,           // no journal at all
  otherRecord,     // the journal follows another state record: nothing applied
  torn,            // the last entry is cut short
  damaged,         // an entry fails its checksum or cannot be read
  unknownKind,     // an entry of a kind this program does not know
};

struct Replay {
  End end = End::empty;
  std::size_t applied = 0;
};

// Applies to `leases` the changes of `journal`, if it follows `record`.
Replay replay(const std::string& journal, const std::string& record, LeaseList& leases);

// A short account of `end` for an operator.
const char* describe(End end);

}  // namespace vorn::journal
