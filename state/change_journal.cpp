/*
 * Builds journal entries as byte strings and replays them onto a lease list. entry() frames every
 * kind the same way: a CRC-32 over the kind byte and the payload, then the payload's length, then
 * that body. start(), grant(), renewal() and removal() only build payloads for it. replay() walks
 * the frames in order and requires the first to be a snapshot whose payload equals recordMark() of
 * the given record. It hands each later frame to apply() and stops at the first frame it cannot
 * use; changes applied before a stop stay in the list.
 */
#include "state/change_journal.h"

#include <sstream>
#include <string_view>

#include "state/crc32.h"
#include "state/record_fields.h"

namespace vorn::journal {
namespace {

enum Kind : std::uint8_t { snapshotEntry = 1, grantEntry = 2, renewalEntry = 3, removalEntry = 4 };

// Four bytes of checksum, four of payload length and one kind byte; the stored length counts the
// payload only, so a whole entry takes headerSize plus length bytes.
constexpr std::size_t headerSize = 9;

void putLittleEndian(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reads bytes at through at+3, the last as most significant, the inverse of putLittleEndian: bytes
// 01 00 00 00 give 1. The caller must already have checked that four bytes remain.
std::uint32_t getLittleEndian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string entry(Kind kind, const std::string& payload) {
  std::string body;
  body.reserve(1 + payload.size());
  body += static_cast<char>(kind);
  body += payload;
  std::string out;
  out.reserve(headerSize + payload.size());
  // The checksum covers the kind byte too, so a flipped kind fails as damage instead of being read
  // as another change.
  putLittleEndian(out, crc32(body));
  putLittleEndian(out, static_cast<std::uint32_t>(payload.size()));
  out += body;
  return out;
}

// Names a record by its size and its CRC-32, joined by the record separator; two records of equal
// length still differ when their checksums do.
std::string recordMark(const std::string& record) {
  std::string mark;
  appendDecimal(mark, static_cast<std::int64_t>(record.size()));
  mark += recordSeparator;
  appendDecimal(mark, crc32(record));
  return mark;
}

// Applies one entry; false when its payload cannot be read.
bool apply(Kind kind, const std::string& payload, LeaseList& leases) {
  std::istringstream in(payload);
  switch (kind) {
    case grantEntry: {
      TokenLease lease = readLease(in);
      // Removing first makes a grant replace any lease with the same identifier and move it to the
      // end of the list.
      leases.removeId(lease.tokenId);
      leases.append(std::move(lease));
      return true;
    }
    case renewalEntry: {
      const std::string tokenId = unescapeField(readField(in));
      const std::int64_t issuedAt = toInt64(readField(in));
      const std::int64_t expiresAt = toInt64(readField(in));
      leases.renew(tokenId, issuedAt, expiresAt);
      return true;
    }
    case removalEntry:
      // The whole payload is the escaped identifier; removing one that no lease holds still counts
      // as applied.
      leases.removeId(unescapeField(payload));
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string start(const std::string& record) { return entry(snapshotEntry, recordMark(record)); }

std::string grant(const TokenLease& lease) {
  std::string payload;
  appendLease(payload, lease);
  return entry(grantEntry, payload);
}

std::string renewal(const std::string& tokenId, std::int64_t issuedAt, std::int64_t expiresAt) {
  std::string payload;
  appendEscapedField(payload, tokenId);
  payload += recordSeparator;
  appendDecimal(payload, issuedAt);
  payload += recordSeparator;
  appendDecimal(payload, expiresAt);
  return entry(renewalEntry, payload);
}

std::string removal(const std::string& tokenId) {
  std::string payload;
  appendEscapedField(payload, tokenId);
  return entry(removalEntry, payload);
}

Replay replay(const std::string& journal, const std::string& record, LeaseList& leases) {
  Replay result;
  std::size_t at = 0;
  bool first = true;
  while (at < journal.size()) {
    if (journal.size() - at < headerSize) {
      result.end = End::torn;
      return result;
    }
    const std::uint32_t checksum = getLittleEndian(journal, at);
    const std::uint32_t length = getLittleEndian(journal, at + 4);
    // The kind byte lies inside headerSize, so this checks that kind and payload both fit. The
    // subtraction cannot underflow, because at least headerSize bytes remain here.
    if (length > journal.size() - at - headerSize) {
      result.end = End::torn;
      return result;
    }
    // The body starts after the two 4-byte words, at offset 8, and covers the kind byte plus the
    // payload.
    const std::string_view body(journal.data() + at + 8, 1 + std::size_t{length});
    if (crc32(body) != checksum) {
      result.end = End::damaged;
      return result;
    }
    const auto kind = static_cast<Kind>(static_cast<unsigned char>(body[0]));
    const std::string payload(body.substr(1));
    at += headerSize + length;
    // A mismatch here returns before anything is applied, so a journal that sits beside another
    // record leaves the list untouched.
    if (first) {
      first = false;
      if (kind != snapshotEntry) {
        result.end = End::damaged;
        return result;
      }
      if (payload != recordMark(record)) {
        result.end = End::otherRecord;
        return result;
      }
      continue;
    }
    if (kind != grantEntry && kind != renewalEntry && kind != removalEntry) {
      result.end = End::unknownKind;
      return result;
    }
    if (!apply(kind, payload, leases)) {
      result.end = End::damaged;
      return result;
    }
    ++result.applied;
  }
  // A journal holding only its snapshot entry ends complete with nothing applied; empty means that
  // not even that entry was there.
  result.end = first ? End::empty : End::complete;
  return result;
}

const char* describe(End end) {
  switch (end) {
    case End::complete: return "complete";
    case End::empty: return "empty";
    case End::otherRecord: return "left from another state record, ignored";
    case End::torn: return "its last change cut short";
    case End::damaged: return "damaged";
    case End::unknownKind: return "holds a change of a kind this version does not know";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

}  // namespace vorn::journal
