/*
 * Builds journals with the journal's own functions, replays them into a fresh LeaseList and
 * compares the result, listed by ids() as identifier@expiry in list order. One test covers each
 * kind of change and the applied count. Another runs a table of journals that are cut or altered
 * so that replay stops, checking how it ended and what it kept. Two more go through Data on a
 * FaultStore: a journal with no record is not loaded, and a saved record with appended changes is
 * replayed when Data is built again.
 */
#include "state/change_journal.h"

#include <gtest/gtest.h>

#include "state/data.h"
#include "tests/support/fault_store.h"

namespace {

namespace journal = vorn::journal;
using vorn::LeaseList;

// Every lease expires 7200 seconds after issue, so A issued at 10 lists as A@7210.
vorn::TokenLease lease(const std::string& id, std::int64_t issuedAt) {
  return vorn::TokenLease(4, 2, 0, id, "u|%", "ip", issuedAt, issuedAt + 7200, "", "");
}

std::vector<std::string> ids(const LeaseList& list) {
  std::vector<std::string> out;
  for (const vorn::TokenLease& l : list) out.push_back(l.tokenId + "@" + std::to_string(l.expiresAt));
  return out;
}

// An entry of `kind` with `payload`, framed and checksummed as the journal frames it.
std::string framed(std::uint8_t kind, const std::string& payload);

TEST(ChangeJournal, ReplaysEachKindOfChange) {
  const std::string record = "3|0|80|0||any";
  const std::string text = journal::start(record) + journal::grant(lease("A", 10)) +
                           journal::grant(lease("B|x", 20)) + journal::grant(lease("A", 30)) +
                           journal::renewal("B|x", 20, 999) + journal::renewal("B|x", 21, 5) +
                           journal::removal("Q") + journal::grant(lease("C", 40)) +
                           journal::removal("C");
  LeaseList leases;
  const journal::Replay replay = journal::replay(text, record, leases);
  EXPECT_EQ(replay.end, journal::End::complete);
  EXPECT_EQ(replay.applied, 8u);
  // A's second grant replaced its first and moved it behind B. The renewal carrying issuedAt 21
  // left B's expiry at 999, and C was granted and then removed. The removal of Q, which no lease
  // held, still counts among the eight.
  EXPECT_EQ(ids(leases), (std::vector<std::string>{"B|x@999", "A@7230"}));
}

TEST(ChangeJournal, StopsWhereItCanNoLongerBeTrusted) {
  const std::string record = "3|0|80|0||any";
  const std::string head = journal::start(record) + journal::grant(lease("A", 10));
  const std::string second = journal::grant(lease("B", 20));
  std::string badChecksum = head + second;
  // Offset 12 is the third payload byte of the second entry, past its 9-byte header, so the
  // checksum fails while the length still fits.
  badChecksum[head.size() + 12] ^= 0x01;
  // Cutting 3 bytes leaves a length larger than what follows it; keeping 5 bytes leaves less than
  // a header.
  struct Case {
    const char* name;
    std::string journal;
    std::string record;
    journal::End end;
    std::vector<std::string> leases;
  } cases[] = {
      {"nothing", "", record, journal::End::empty, {}},
      {"torn last entry", head + second.substr(0, second.size() - 3), record, journal::End::torn,
       {"A@7210"}},
      {"torn inside a header", head + second.substr(0, 5), record, journal::End::torn, {"A@7210"}},
      {"bad checksum", badChecksum, record, journal::End::damaged, {"A@7210"}},
      {"a kind not known, and what follows it", head + framed(9, "x") + second, record,
       journal::End::unknownKind, {"A@7210"}},
      {"journal of an older record", head + second, "2|0|80|0||any", journal::End::otherRecord, {}},
      {"no first entry naming the record", journal::grant(lease("A", 10)), record,
       journal::End::damaged, {}},
  };
  // Where the snapshot entry matched, A from the first grant remains after the stop; where it did
  // not, nothing is applied. The older record has the same length as record, so only the CRC in
  // its mark differs.
  for (const Case& c : cases) {
    LeaseList leases;
    EXPECT_EQ(journal::replay(c.journal, c.record, leases).end, c.end) << c.name;
    EXPECT_EQ(ids(leases), c.leases) << c.name;
  }
}

TEST(ChangeJournal, AJournalWithoutItsRecordIsNotLoaded) {
  FaultStore store;
  store.place("vorn_token_server", platform::RecordKind::journal,
              journal::start("3|0|80|0||any") + journal::grant(lease("A", 10)));
  Data data("VORN Token Server", "", store);
  // With only a journal in the store, no record is loaded and the journal yields no lease either.
  EXPECT_FALSE(data.recordLoaded());
  EXPECT_TRUE(data.takeLoadedLeases().empty());
}

TEST(ChangeJournal, DataLoadsTheRecordAndReplaysItsJournal) {
  FaultStore store;
  {
    Data data("VORN Token Server", "", store);
    data.tokenCount = 4;
    ASSERT_TRUE(data.saveState(std::vector<vorn::TokenLease>{lease("A", 10), lease("B", 20)}));
    // The new Data below replays exactly these two entries: A is replaced by its grant at 30, and
    // B is removed.
    ASSERT_TRUE(data.appendChanges(journal::grant(lease("A", 30)) + journal::removal("B")));
  }
  Data loaded("VORN Token Server", "", store);
  EXPECT_EQ(loaded.journalReplay().end, journal::End::complete);
  EXPECT_EQ(loaded.journalReplay().applied, 2u);
  EXPECT_EQ(ids(loaded.takeLoadedLeases()), (std::vector<std::string>{"A@7230"}));
}

std::string framed(std::uint8_t kind, const std::string& payload) {
  // A grant entry's frame with another kind byte and payload: the checksum is computed
  // the way the journal computes it, over the kind and the payload.
  std::string body(1, static_cast<char>(kind));
  body += payload;
  // A bitwise CRC-32 over the kind and payload, starting from all ones and inverted at the end.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char byte : body) {
    crc ^= static_cast<unsigned char>(byte);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  crc ^= 0xFFFFFFFFu;
  std::string out;
  // Checksum, then payload length, each little-endian, then the body: the layout entry() writes.
  for (std::uint32_t value : {crc, static_cast<std::uint32_t>(payload.size())}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return out + body;
}

}  // namespace
