/*
 * Tests Data over FaultStore, a test store whose reads, writes and flushes can be made to fail or
 * tear, and whose power cut drops what was not flushed. Each test builds Data over its own store,
 * so construction runs the load. The test then checks the members, the saved bytes or the store's
 * copies. The cases cover the settings rules, how names are formed, the record's text form both
 * ways, how damage is told from a short record, and what each store fault leaves for a restarted
 * Data.
 */
#include "state/data.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/fault_store.h"

namespace {

using platform::RecordKind;

const char* const storeBase = "VORN Token Server";
// The record name Data::storeNameFor makes of storeBase: lower-cased, each blank turned into "_".
const char* const recordName = "vorn_token_server";

TEST(DataSettings, PortAllowedFollowsTheBlockedList) {
  // Mirrors the list in Data::isPortAllowed; each entry must be refused.
  const int blocked[] = {1,   7,   9,   11,  13,  15,  17,  19,  20,  21,  22,  23,   25,   37,
                         42,  43,  53,  77,  79,  87,  95,  101, 102, 103, 104, 109,  110,  111,
                         113, 115, 117, 119, 123, 135, 139, 143, 179, 389, 427, 465,  512,  513,
                         514, 515, 526, 530, 531, 532, 540, 548, 556, 563, 587, 601,  636,  993,
                         995, 2049, 3659, 4045, 6000, 6665, 6666, 6667, 6668, 6669, 6697};
  for (int port : blocked) EXPECT_FALSE(Data::isPortAllowed(port)) << port;
  // isPortAllowed only checks membership in that list, so 0, negative numbers and numbers above
  // 65535 pass too.
  for (int port : {0, -1, -25, 2, 24, 6001, 8080, 65535, 65536, 70000}) {
    EXPECT_TRUE(Data::isPortAllowed(port)) << port;
  }
}

TEST(DataSettings, ListenAddressRule) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"10.0.0.1", true},      {"1.2.3.4.5.6", true},    {"999.0.0.1", true},
      {"192.168.1.20", true},  {anyAddressText, true},   {"10.0.0", false},
      {"10.0.0.1 ", false},    {" 10.0.0.1", false},     {"", false},
      {"::1", false},          {"localhost", false},     {"1.2.3.4.5", false},
      {"1234.0.0.1", false},   {"1.2.3.4.5.6.7", false}, {"a.b.c.d", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Data::isListenAddressValid(c.text), c.valid) << '"' << c.text << '"';
}

// Only spaces become "_" in the store name, so the tab in "a\tB" stays. The label is only
// lower-cased, so "Night Shift" keeps its blank.
TEST(DataConstruction, FormsStoreNameAndLabel) {
  FaultStore store;
  struct Case {
    const char* base;
    const char* label;
    const char* storeName;
    const char* instanceLabel;
  } cases[] = {
      {"Token Server", "", "token_server", ""},
      {"VORN Token Server", "Night Shift", "vorn_token_server", "night shift"},
      {"a\tB", "X", "a\tb", "x"},
  };
  for (const Case& c : cases) {
    Data data(c.base, c.label, store);
    EXPECT_EQ(data.storeName, c.storeName) << c.base;
    EXPECT_EQ(data.instanceLabel, c.instanceLabel) << c.label;
  }
}

// The store reports the record absent, so readRecord returns false without noting a failure, and
// each member keeps its initial value, including port -1.
TEST(DataConstruction, DefaultsWithoutRecord) {
  FaultStore store;
  Data data(storeBase, "", store);
  EXPECT_EQ(data.tokenCount, 0);
  EXPECT_EQ(data.dateValue, 0);
  EXPECT_EQ(data.port, -1);
  EXPECT_TRUE(data.takeLoadedLeases().empty());
  EXPECT_EQ(data.listenAddress, "");
  EXPECT_EQ(data.requiredAppVersion, "");
  EXPECT_FALSE(data.recordLoaded());
  EXPECT_EQ(data.readFailure(), "") << "a record that is not there is no failure";
  EXPECT_EQ(data.recordDamage(), "");
}

TEST(DataRecord, WritesTheDocumentedFormAndFlushesIt) {
  FaultStore store;
  Data data(storeBase, "", store);
  data.tokenCount = 5;
  data.port = 8080;
  data.listenAddress = anyAddressText;
  ASSERT_TRUE(data.saveState({}));
  // With no leases, the text is pool size, date value, port, a lease count of 0, an empty required
  // version and then the address.
  EXPECT_EQ(store.durable(recordName, RecordKind::state), std::string("5|0|8080|0||") + anyAddressText);
}

TEST(DataRecord, LoadedLeasesAreHandedOverOnce) {
  FaultStore store;
  // One ten-field lease after a count of 1 makes 16 fields, so 12 follow the count. leasesRoomFor
  // gives (12 + 2) / 10 = 1, which is enough for the count.
  store.place(recordName, RecordKind::state, "2|0|80|1|5|1|A|3|u|i|10|20|c|v||any");
  Data data(storeBase, "", store);
  EXPECT_TRUE(data.recordLoaded());
  EXPECT_EQ(data.takeLoadedLeases().size(), 1u);
  // takeLoadedLeases swaps in an empty list, so the second call finds nothing.
  EXPECT_TRUE(data.takeLoadedLeases().empty());
}

// The test expects the same text back as login, computer and app version, so each hostile text is
// tried in three lease fields at once.
vorn::TokenLease leaseWith(const std::string& id, const std::string& text) {
  return vorn::TokenLease(4, 2, 86400 * 3, id, text, "10.1.2.3", 1700000000, 1700007200, text, text);
}

TEST(DataRecord, RoundTripsEveryField) {
  FaultStore store;
  // Texts that could break the record form: the separator, a zero byte (loading cuts the record at
  // its first zero byte, so it must not appear unescaped), percent signs and a literal "%7C" that
  // looks like an escape, the longest app version, high bytes and an empty text.
  const std::string hostile[] = {
      "plain",          "pipe|inside",      std::string("nul\0byte", 8), "100%",
      "%7C literal",    "<b>mark</b>&'\"",  std::string(vorn::maxAppVersionLength, 'L'),
      "\xe9\xff\x80 high",
      "",               "back\\slash",      "%",                          "%%|%00",
  };
  Data data(storeBase, "", store);
  data.tokenCount = 7;
  data.dateValue = 5000000000LL;  // beyond 32 bits
  data.port = 65535;
  // "7.1|b" holds the separator, so the version field must be escaped too.
  data.requiredAppVersion = "7.1|b";
  data.listenAddress = "10.0.0.1";
  std::vector<vorn::TokenLease> leases;
  for (size_t i = 0; i < std::size(hostile); ++i) {
    leases.push_back(leaseWith("ID" + std::to_string(i), hostile[i]));
  }
  ASSERT_TRUE(data.saveState(leases));

  Data loaded(storeBase, "", store);
  EXPECT_EQ(loaded.tokenCount, 7);
  EXPECT_EQ(loaded.dateValue, 5000000000LL);
  EXPECT_EQ(loaded.port, 65535);
  EXPECT_EQ(loaded.requiredAppVersion, "7.1|b");
  EXPECT_EQ(loaded.listenAddress, "10.0.0.1");
  const std::vector<vorn::TokenLease> read = loaded.takeLoadedLeases().toVector();
  ASSERT_EQ(read.size(), std::size(hostile));
  for (size_t i = 0; i < std::size(hostile); ++i) {
    const vorn::TokenLease& l = read[i];
    EXPECT_EQ(l.tokenId, "ID" + std::to_string(i));
    EXPECT_EQ(l.login, hostile[i]) << i;
    EXPECT_EQ(l.computer, hostile[i]) << i;
    EXPECT_EQ(l.appVersion, hostile[i]) << i;
    EXPECT_EQ(l.tokenType, 4);
    EXPECT_EQ(l.leaseHours, 2);
    EXPECT_EQ(l.dayNumber, 3);
    EXPECT_EQ(l.issuedAt, 1700000000);
    EXPECT_EQ(l.expiresAt, 1700007200);
  }
}

TEST(DataRecord, ReadsStoredTexts) {
  struct Case {
    const char* name;
    std::string record;
    int tokenCount;
    std::int64_t dateValue;
    int port;
    size_t leases;
    const char* requiredAppVersion;
    const char* listenAddress;
  } cases[] = {
      {"complete", "5|0|8080|0||any", 5, 0, 8080, 0, "", "any"},
      {"port zero", "3|0|0|0||x", 3, 0, 0, 0, "", "x"},
      {"address missing", "3|0|8080|0|", 3, 0, 8080, 0, "", ""},
      {"address field missing", "3|0|8080|0|7.1", 3, 0, 8080, 0, "7.1", ""},
      {"only a count", "9", 9, 0, -1, 0, "", ""},
      {"not numbers", "x|y|z|w", 0, 0, 0, 0, "", ""},
      {"64-bit date", "1|86400000000|80|0||any", 1, 86400000000LL, 80, 0, "", "any"},
      {"damaged lease count", "4|0|8080|2000000000|5|1|A|3|u|i|10|20|c|v", 4, 0, 8080, 1, "", ""},
      {"zero byte ends the record", std::string("2|0|81|0||any\0|junk", 19), 2, 0, 81, 0, "", "any"},
      {"blanks before numbers", " 6| 7| 8|0||any", 6, 7, 8, 0, "", "any"},
      {"text written with an escape", "1|0|80|0|v%7C1|10.0.0.1", 1, 0, 80, 0, "v|1", "10.0.0.1"},
  };
  // Examples: "only a count" sets just the pool size, so port keeps -1. "not numbers" reads each
  // field as 0, port included. "damaged lease count" promises 2000000000 leases, but the read loop
  // stops after one, when the text runs out. "address missing" ends in one empty field, which
  // becomes the version. The 19-byte zero-byte text is cut after 13 bytes, so "|junk" is never
  // read.
  for (const Case& c : cases) {
    FaultStore store;
    store.place(recordName, RecordKind::state, c.record);
    Data data(storeBase, "", store);
    EXPECT_EQ(data.tokenCount, c.tokenCount) << c.name;
    EXPECT_EQ(data.dateValue, c.dateValue) << c.name;
    EXPECT_EQ(data.port, c.port) << c.name;
    EXPECT_EQ(data.takeLoadedLeases().size(), c.leases) << c.name;
    EXPECT_EQ(data.requiredAppVersion, c.requiredAppVersion) << c.name;
    EXPECT_EQ(data.listenAddress, c.listenAddress) << c.name;
  }
}

// Damage is a head field that holds no number, or a lease count beyond what the text
// holds: the reader would make 0 or a part of a record of it without a word. Records
// that are short by design (fields missing at their end) are whole.
TEST(DataRecord, TellsADamagedRecordFromAShortOne) {
  const std::string lease = "5|1|A|3|u|i|10|20|c|v";
  std::mt19937 random(17);
  std::string noise(400, '\0');
  // The fixed seed gives the same noise on each run. Because % 255 + 1 keeps every byte between 1
  // and 255, no zero byte cuts the text, and all 400 bytes are read.
  for (char& byte : noise) byte = static_cast<char>(random() % 255 + 1);
  struct Case {
    const char* name;
    std::string record;
    const char* damage;  // part of the account; "" for a sound record
  } cases[] = {
      {"complete", "5|0|8080|0||any", ""},
      {"port zero", "3|0|0|0||x", ""},
      {"address field missing", "3|0|8080|0|7.1", ""},
      {"version and address missing", "3|0|8080|0", ""},
      {"only a count", "9", ""},
      {"blanks before numbers", " 6| 7| 8|0||any", ""},
      {"two leases", "4|0|8080|2|" + lease + "|" + lease + "||any", ""},
      {"last lease without computer and version", "4|0|8080|1|5|1|A|3|u|i|10|20", ""},
      {"zero byte ends the record", std::string("2|0|81|0||any\0|junk", 19), ""},
      {"not numbers", "x|y|z|w", "the pool size (field 1) is not a number"},
      {"port with letters after it", "5|0|8080abc|0||any", "the port (field 3) is not a number"},
      {"empty lease count", "5|0|8080|||any", "the lease count (field 4) is not a number"},
      {"count beyond the text", "4|0|8080|2000000000|" + lease,
       "the lease count promises 2000000000 leases, but the text holds at most 1"},
      {"count of two, one lease and the settings",
       "4|0|8080|2|" + lease + "||any", "promises 2 leases, but the text holds at most 1"},
      {"cut inside the second lease", "4|0|8080|2|" + lease + "|5|1|B|3|u",
       "promises 2 leases, but the text holds at most 1"},
      {"negative count", "4|0|8080|-1||any", "the lease count (field 4) is below zero"},
      {"400 random bytes", noise, "is not a number"},
  };
  // Worked room counts: "two leases" has 26 fields, 22 after the count, so room is 24 / 10 = 2.
  // The lease without computer and version leaves 8 after the count, so room is (8 + 2) / 10 = 1.
  // One lease and the settings leave 12, so room is 1. The lease cut after five fields leaves 15,
  // so room is 1.
  for (const Case& c : cases) {
    FaultStore store;
    store.place(recordName, RecordKind::state, c.record);
    Data data(storeBase, "", store);
    EXPECT_TRUE(data.recordLoaded()) << c.name;
    if (*c.damage == '\0') {
      EXPECT_EQ(data.recordDamage(), "") << c.name;
    } else {
      // Only part of the account is matched. "negative count" expects the below-zero text, so "-1"
      // must pass the number check. "blanks before numbers" shows that leading blanks pass it too.
      EXPECT_NE(data.recordDamage().find(c.damage), std::string::npos)
          << c.name << ": " << data.recordDamage();
    }
  }
}

// Before the first save writes over a damaged record, its bytes (all of them, past a
// zero byte too) are kept beside it under a name of their own; later saves keep nothing
// more, and a sound record is never copied.
TEST(DataRecord, TheFirstSaveOverADamagedRecordKeepsItsBytesAside) {
  // 37 bytes: a 32-byte text, a zero byte and "tail". Loading stops at the zero byte, where a
  // count of 3 meets room for 1 lease. The record is therefore damaged, and one lease loads.
  const std::string damaged = std::string("4|0|8080|3|5|1|A|3|u|i|10|20|c|v\0tail", 37);
  const std::string copyName =
      std::string("memory:") + recordName + ".record.damaged-20261231T235959Z";
  struct Case {
    const char* name;
    std::string record;
    bool copied;
  } cases[] = {
      {"damaged", damaged, true},
      {"sound", "5|0|8080|0||any", false},
  };
  platform::setTestClock(1798761599);  // 2026-12-31 23:59:59 UTC
  for (const Case& c : cases) {
    FaultStore store;
    store.place(recordName, RecordKind::state, c.record);
    Data data(storeBase, "", store);
    const vorn::LeaseList leases = data.takeLoadedLeases();
    EXPECT_TRUE(store.copies().empty()) << c.name << ": loading alone keeps nothing";
    ASSERT_TRUE(data.saveState(leases)) << c.name;
    // The second save finds the copy's name already set and copies nothing more, which the
    // single-entry map below checks.
    ASSERT_TRUE(data.saveState(leases)) << c.name;
    if (!c.copied) {
      EXPECT_TRUE(store.copies().empty()) << c.name;
      EXPECT_EQ(data.damagedRecordCopy(), "") << c.name;
      continue;
    }
    EXPECT_EQ(store.copies(), (std::map<std::string, std::string>{{copyName, damaged}})) << c.name;
    EXPECT_EQ(data.damagedRecordCopy(), copyName) << c.name;
    // The rewritten record holds a count of 1 for the one lease read, with an empty version and
    // address, because the damaged text ended before them.
    EXPECT_EQ(store.durable(recordName, RecordKind::state), "4|0|8080|1|5|1|A|3|u|i|10|20|c|v||")
        << c.name << ": the record holds what could be read of it";
  }
  platform::clearTestClock();
}

// A copy that cannot be made stops the save: the damaged record stays as it was, and the
// next save tries again.
TEST(DataRecord, ADamagedRecordIsNotWrittenOverWhileItsCopyFails) {
  const std::string damaged = "x|0|8080|0||any";
  FaultStore store;
  store.place(recordName, RecordKind::state, damaged);
  Data data(storeBase, "", store);
  store.failWrite(1, true);  // the copy, the save's first write
  // keepDamagedRecord fails, so writeSnapshot returns before writing the record.
  EXPECT_FALSE(data.saveState({}));
  EXPECT_TRUE(store.lastErrorIsAccessDenied());
  EXPECT_EQ(store.visible(recordName, RecordKind::state), damaged);
  EXPECT_TRUE(store.copies().empty());
  EXPECT_EQ(data.damagedRecordCopy(), "");

  // The copy's name stayed empty, so this save tries the copy again and then writes.
  ASSERT_TRUE(data.saveState({}));
  ASSERT_EQ(store.copies().size(), 1u);
  EXPECT_EQ(store.copies().begin()->second, damaged);
}

// A record that is there but cannot be read is told apart from one that is not there,
// and no save writes over it or over the records beside it.
TEST(DataRecord, ARecordThatCannotBeReadIsNeverWrittenOver) {
  struct Case {
    const char* name;
    RecordKind unreadable;
    bool accessDenied;
  } cases[] = {
      {"state record, I/O error", RecordKind::state, false},
      {"state record, no rights", RecordKind::state, true},
      {"journal", RecordKind::journal, false},
      {"settings record", RecordKind::settings, true},
  };
  for (const Case& c : cases) {
    FaultStore store;
    store.place(recordName, RecordKind::state, "5|0|8080|0||any");
    store.place(recordName, RecordKind::settings, "VORN settings 1\nnote=kept\n");
    // One kind is unreadable per case, and readRecord keeps the first failure it meets, whether
    // from the state, journal or settings read.
    store.makeUnreadable(recordName, c.unreadable, c.accessDenied);
    Data data(storeBase, "", store);
    EXPECT_NE(data.readFailure().find("unreadable as the test asked"), std::string::npos)
        << c.name << ": " << data.readFailure();
    EXPECT_EQ(data.readFailureIsAccessDenied(), c.accessDenied) << c.name;

    // saveState and saveSettings both return on a set readFailure before any store call, so the
    // write count must not move.
    const std::size_t writesBefore = store.writes();
    EXPECT_FALSE(data.saveState({})) << c.name;
    EXPECT_FALSE(data.saveSettings()) << c.name;
    EXPECT_EQ(store.writes(), writesBefore) << c.name;
  }
}

// The two zero bytes cut down to an empty text, which loadState treats as no record, so
// recordLoaded is false even though the record exists.
TEST(DataRecord, EmptyRecordKeepsDefaults) {
  FaultStore store;
  store.place(recordName, RecordKind::state, std::string("\0\0", 2));
  Data data(storeBase, "", store);
  EXPECT_EQ(data.port, -1);
  EXPECT_FALSE(data.recordLoaded());
}

TEST(DataRecord, DeleteRemovesTheRecordAndTheSettings) {
  FaultStore store;
  Data data(storeBase, "", store);
  // Nothing is stored yet, so deleteState has nothing to remove and returns false.
  EXPECT_FALSE(data.deleteState());
  ASSERT_TRUE(data.saveState({}));
  ASSERT_TRUE(data.saveSettings());
  EXPECT_TRUE(data.deleteState());
  EXPECT_FALSE(store.visible(recordName, RecordKind::state));
  EXPECT_FALSE(store.visible(recordName, RecordKind::settings));
}

// What each store fault leaves on the disk, and what a server that starts on it then
// holds.
TEST(DataRecord, StoreFaultsLeaveTheLastDurableRecord) {
  const std::string before = "3|0|8080|0||any";
  // The text the save would write is 38 bytes. tearWrite keeps all but the last 12, leaving 26
  // bytes that end in "|u|i|10", inside the lease.
  const std::string after = "3|0|8080|1|5|1|A1|1|u|i|10|20|c|v||any";
  enum class Fault { failWrite, failFlush, tearWrite };
  struct Case {
    const char* name;
    Fault fault;
    bool powerCut;
    std::size_t leasesAfterRestart;
    const char* listenAddressAfterRestart;
  } cases[] = {
      // A failed write leaves the earlier record in place.
      {"failed write", Fault::failWrite, false, 0, "any"},
      // A failed flush leaves the new record visible, and a restart without a power
      // cut finds it...
      {"failed flush", Fault::failFlush, false, 1, "any"},
      // ...but a power cut takes it back to the earlier record.
      {"failed flush, then power cut", Fault::failFlush, true, 0, "any"},
      // A torn write keeps the part written: the lease's text is cut inside, so the
      // settings after the leases are lost and the console asks for the address again.
      {"torn write", Fault::tearWrite, true, 1, ""},
  };
  for (const Case& c : cases) {
    FaultStore store;
    store.place(recordName, RecordKind::state, before);
    Data data(storeBase, "", store);
    std::vector<vorn::TokenLease> leases = data.takeLoadedLeases().toVector();
    leases.push_back(vorn::TokenLease(4, 0, 0, "A1", "u", "i", 10, 20, "c", "v"));
    switch (c.fault) {
      case Fault::failWrite: store.failWrite(1); break;
      case Fault::failFlush: store.failFlush(1); break;
      case Fault::tearWrite: store.tearWrite(1, after.size() - 12); break;
    }
    // The loaded record is sound, so no copy comes first, and the first write and flush each fault
    // hits are the state record's.
    EXPECT_FALSE(data.saveState(leases)) << c.name;
    EXPECT_EQ(leases.size(), 1u) << c.name << ": a failed save changes nothing in memory";
    if (c.powerCut) store.powerCut();

    Data restarted(storeBase, "", store);
    EXPECT_TRUE(restarted.recordLoaded()) << c.name;
    EXPECT_EQ(restarted.tokenCount, 3) << c.name;
    // The torn text has 7 fields after its count, fewer than the 8 that leasesRoomFor needs, so it
    // reads as damaged. The loop still reads the partial lease, and version and address stay
    // empty.
    EXPECT_EQ(restarted.takeLoadedLeases().size(), c.leasesAfterRestart) << c.name;
    EXPECT_EQ(restarted.listenAddress, c.listenAddressAfterRestart) << c.name;
  }
}

TEST(DataSettingsRecord, SavedBesideTheRecordAndLoadedBack) {
  FaultStore store;
  {
    // The block ends this Data before a second one loads the settings record it wrote.
    Data data(storeBase, "", store);
    ASSERT_TRUE(data.settings.set("metrics-port", "9100"));
    ASSERT_TRUE(data.saveSettings());
  }
  EXPECT_EQ(store.durable(recordName, RecordKind::settings), "VORN settings 1\nmetrics-port=9100\n");
  EXPECT_FALSE(store.visible(recordName, RecordKind::state)) << "the state record is untouched";
  Data loaded(storeBase, "", store);
  EXPECT_EQ(loaded.settings.value("metrics-port"), "9100");
}

TEST(DataSettingsRecord, NewerFormatIsNeverWrittenOver) {
  FaultStore store;
  const std::string newer = "VORN settings 2\nsomething=else\n";
  store.place(recordName, RecordKind::settings, newer);
  Data data(storeBase, "", store);
  // A newer-version header makes the settings unwritable, so saveSettings refuses before any store
  // call.
  EXPECT_EQ(data.settings.newerVersion(), 2);
  EXPECT_FALSE(data.saveSettings());
  EXPECT_EQ(store.visible(recordName, RecordKind::settings), newer);
}

}  // namespace
