// The operator's view of vornctl: the built program, run as a child process against a
// temporary state directory, judged by its exit status, its output and the record it
// leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/fixed_texts.h"
#include "http/protocol_words.h"
#include "output/formatter.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "state/profile.h"
#include "tests/support/marker_holder.h"
#include "tests/support/spawned_program.h"
#include "tests/support/temp_state.h"
#include "tools/vornctl/vornctl_texts.h"
#include "tokens/grant_text.h"

namespace {

using namespace std::chrono_literals;

using Arguments = std::vector<std::string>;

// Shared base name of every state file the tests look at: the record is this name plus ".record",
// with ".record.tmp", ".lock", ".usage.jsonl" and ".settings" beside it.
const char* const recordName = "vorn_token_server";
// Seeded twice, under two logins, so releasing it removes two leases and the report uses the
// plural.
const char* const usedToken = "A1B2C3D4";
// Seeded once, so its release reports the singular "1 lease" and leaves only the two leases of
// usedToken.
const char* const otherToken = "Z9";
constexpr std::int64_t seedDate = 1798675200;  // 2026-12-31
// Every case that does not touch the application version expects this value back unchanged after
// the command.
const char* const seedAppVersion = "6.0";

// The bound of a run of the program: generous, as a loaded machine may be slow to start
// one, and a passing test never waits for it to run out.
constexpr auto patience = 30s;

// Launches the built program at VORNCTL_PATH with the given arguments and waits up to patience for
// it to exit, collecting its exit status, standard output and standard error.
ProgramRun vornctl(const Arguments& arguments) {
  return runToEnd(SpawnedProgram::Launch(VORNCTL_PATH, arguments), patience);
}

// Every seeded lease shares all fields except identifier and login, so the tests can tell leases
// apart by those two alone.
vorn::TokenLease leaseOf(const std::string& tokenId, const std::string& login) {
  return vorn::TokenLease(4, 2, seedDate, tokenId, login, "10.0.0.7", 1797109200, 4000000000, "PC7",
                    "6.0");
}

// The state in the state directory, as the server and vornctl load it.
struct StoredState {
  // Members initialise in declaration order, so the store must come first: data is built over
  // *store, and leases is taken from data once data has loaded.
  std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  Data data{storeBaseName, "", *store};
  // The loaded leases are moved out of data here, so each new StoredState reads the record afresh;
  // the tests build a new one after each run to see exactly what vornctl left on disk.
  std::vector<vorn::TokenLease> leases = data.takeLoadedLeases().toVector();
};

// A record with every field set: two leases of one identifier (a record edited by hand
// may hold that) and one of another.
void writeSeedRecord() {
  // Starts from whatever record the directory already holds, then overwrites every field and the
  // whole lease list, so each call leaves the same seed behind.
  StoredState stored;
  Data& data = stored.data;
  data.tokenCount = 10;
  data.dateValue = seedDate;
  data.port = 8080;
  // show prints this value as "Listening address: all interfaces", while "set address any" on the
  // command line is refused.
  data.listenAddress = anyAddressText;
  data.requiredAppVersion = seedAppVersion;
  // The leases are saved in this order, duplicate included; tests expect tokenIdsOf to return them
  // in the same order after a save and a load. An ASSERT failure here returns only from this
  // helper, not from the calling test.
  ASSERT_TRUE(data.saveState(std::vector<vorn::TokenLease>{
      leaseOf(usedToken, "ann"), leaseOf(otherToken, "bob"), leaseOf(usedToken, "cy")}));
}

// Keeps order and duplicates, unlike a set, so an expected list checks both which leases a release
// removed and that the rest keep their order.
std::vector<std::string> tokenIdsOf(const std::vector<vorn::TokenLease>& leases) {
  std::vector<std::string> ids;
  for (const vorn::TokenLease& lease : leases) ids.push_back(lease.tokenId);
  return ids;
}

// getline strips each '\n', and a last line without one still counts, so a report line matches
// whether or not the output ends in a newline.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Matches whole lines only: a report text counts only if it stands on a line of its own, which is
// also how the show test detects client text that broke into a new line.
bool hasLine(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = linesOf(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A state directory of its own: no server that runs elsewhere on the computer, on
// another state directory, stands in the way of the changes.
class VornctlChange : public ::testing::Test {
 protected:
  // Each test gets its own state directory, created when the fixture is constructed, before the
  // test body runs.
  TempStateDirectory dir;
};

// Each case reseeds, runs one command and checks all six stored fields, so a command that also
// touches another field fails. The bounds are shown: "007" reads as 7 and 1000000 is accepted. A
// date is stored as midnight UTC, whole days of 86400 seconds: 19782 × 86400 = 1709164800, and
// 2932896 × 86400 = 253402214400. Releasing "A1B2C3D4-long" removes both leases stored as
// A1B2C3D4, yet the report names the argument as typed.
TEST_F(VornctlChange, EachCommandChangesOnlyItsPartOfTheRecord) {
  struct Case {
    const char* name;
    Arguments arguments;
    std::int32_t pool;
    std::int64_t date;
    std::string appVersion;
    std::vector<std::string> tokenIds;
    const char* reportLine;
    std::int32_t port = 8080;
    std::string address = anyAddressText;
  } cases[] = {
      {"pool", {"set", "pool", "25"}, 25, seedDate, seedAppVersion,
       {usedToken, otherToken, usedToken}, "Pool size set to 25."},
      {"pool zero", {"set", "pool", "0"}, 0, seedDate, seedAppVersion,
       {usedToken, otherToken, usedToken}, "Pool size set to 0."},
      {"largest pool", {"set", "pool", "1000000"}, 1000000, seedDate, seedAppVersion,
       {usedToken, otherToken, usedToken}, "Pool size set to 1000000."},
      {"pool with leading zeros", {"set", "pool", "007"}, 7, seedDate, seedAppVersion,
       {usedToken, otherToken, usedToken}, "Pool size set to 7."},
      {"leap day", {"set", "date", "2024-02-29"}, 10, 1709164800, seedAppVersion,
       {usedToken, otherToken, usedToken},
       "Date value set to 2024-02-29 (1709164800 seconds since 1970 UTC)."},
      {"first day, meaning no date", {"set", "date", "1970-01-01"}, 10, 0, seedAppVersion,
       {usedToken, otherToken, usedToken},
       "Date value set to 1970-01-01 (0 seconds since 1970 UTC)."},
      {"last day", {"set", "date", "9999-12-31"}, 10, 253402214400, seedAppVersion,
       {usedToken, otherToken, usedToken},
       "Date value set to 9999-12-31 (253402214400 seconds since 1970 UTC)."},
      {"app version with separator", {"set", "app-version", "7.1 b|%7C"}, 10, seedDate,
       "7.1 b|%7C", {usedToken, otherToken, usedToken},
       "Required application version set to 7.1 b|%7C."},
      {"app version cleared", {"set", "app-version", ""}, 10, seedDate, "",
       {usedToken, otherToken, usedToken},
       "Required application version cleared: every version gets tokens."},
      {"release", {"release", usedToken}, 10, seedDate, seedAppVersion, {otherToken},
       "Released 2 leases of token identifier A1B2C3D4."},
      {"release by the identifier as the client sends it", {"release", "A1B2C3D4-long"}, 10,
       seedDate, seedAppVersion, {otherToken},
       "Released 2 leases of token identifier A1B2C3D4-long."},
      {"release of one lease", {"release", otherToken}, 10, seedDate, seedAppVersion,
       {usedToken, usedToken}, "Released 1 lease of token identifier Z9."},
      {"port", {"set", "port", "9090"}, 10, seedDate, seedAppVersion,
       {usedToken, otherToken, usedToken},
       "Port set to 9090; the server listens there from its next start.", 9090},
      {"address", {"set", "address", "127.0.0.1"}, 10, seedDate, seedAppVersion,
       {usedToken, otherToken, usedToken},
       "Listening address set to 127.0.0.1; it applies from the server's next start.", 8080,
       "127.0.0.1"},
      {"every interface", {"set", "address", ""}, 10, seedDate, seedAppVersion,
       {usedToken, otherToken, usedToken},
       "Listening address set to all interfaces; it applies from the server's next start."},
  };
  // Reseeding per case keeps an earlier case's change from leaking into the next case's
  // expectations.
  for (const Case& c : cases) {
    writeSeedRecord();
    const ProgramRun run = vornctl(c.arguments);
    EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.errors;
    // A successful change writes nothing to standard error; warnings would fail here.
    EXPECT_EQ(run.errors, "") << c.name;
    EXPECT_TRUE(hasLine(run.output, c.reportLine)) << c.name << ": " << run.output;

    // Built after vornctl exited, so it reflects the record on disk rather than anything the test
    // process held.
    const StoredState stored;
    const Data& loaded = stored.data;
    EXPECT_EQ(loaded.tokenCount, c.pool) << c.name;
    EXPECT_EQ(loaded.dateValue, c.date) << c.name;
    EXPECT_EQ(loaded.requiredAppVersion, c.appVersion) << c.name;
    EXPECT_EQ(tokenIdsOf(stored.leases), c.tokenIds) << c.name;
    EXPECT_EQ(loaded.port, c.port) << c.name;
    EXPECT_EQ(loaded.listenAddress, c.address) << c.name;
    // Every successful change prints inRecordText on a line of its own, whichever field it
    // changed.
    EXPECT_TRUE(hasLine(run.output, vornctl::inRecordText)) << c.name << ": " << run.output;
  }
}

// metrics-listen goes to the settings record, not to the main record: the main record's bytes are
// compared before and after both changes.
TEST_F(VornctlChange, TheMetricsListenerIsKeptInTheSettingsRecord) {
  writeSeedRecord();
  const std::string before = dir.recordBytes(recordName);
  struct Case {
    const char* value;
    const char* shown;
  } cases[] = {{"127.0.0.1:9464", "  metrics-listen: 127.0.0.1:9464"},
               {"", "  metrics-listen: "}};
  for (const Case& c : cases) {
    const ProgramRun set = vornctl({"set", "metrics-listen", c.value});
    EXPECT_EQ(set.exitCode, 0) << c.value << ": " << set.errors;
    // The second argument is returned only when the key is absent; reading "" in the empty case
    // shows that an empty value is stored as an empty entry, not as a removal.
    EXPECT_EQ(StoredState().data.settings.value("metrics-listen", "unset"), c.value);
    const ProgramRun show = vornctl({"show"});
    EXPECT_TRUE(hasLine(show.output, c.shown)) << c.value << ": " << show.output;
  }
  // Neither setting rewrote the main record, not even with identical values.
  EXPECT_EQ(dir.recordBytes(recordName), before);
}

// The store choice and its options land in the settings record as three keys; the endpoints are
// kept as the single comma-separated text given on the command line.
TEST_F(VornctlChange, TheStoreChoiceIsKeptInTheSettingsRecord) {
  writeSeedRecord();
  const std::string before = dir.recordBytes(recordName);
  const ProgramRun shared = vornctl(
      {"set", "store", "etcd", "http://127.0.0.1:2379,http://10.0.0.2:2379", "--pool", "site-a"});
  EXPECT_EQ(shared.exitCode, 0) << shared.errors;
  // Each temporary StoredState reloads from disk, so every check reads the written settings.
  EXPECT_EQ(StoredState().data.settings.value("store"), "etcd");
  EXPECT_EQ(StoredState().data.settings.value("store-endpoints"),
            "http://127.0.0.1:2379,http://10.0.0.2:2379");
  EXPECT_EQ(StoredState().data.settings.value("store-pool"), "site-a");
  const ProgramRun local = vornctl({"set", "store", "local"});
  EXPECT_EQ(local.exitCode, 0) << local.errors;
  EXPECT_EQ(StoredState().data.settings.value("store"), "local");
  // Switching the store back and forth left the main record's bytes untouched.
  EXPECT_EQ(dir.recordBytes(recordName), before);
}

// A pool smaller than the leases already out is accepted (exit 0), and the output gives the lease
// count: the seed holds three, with both leases of the duplicate identifier counted.
TEST_F(VornctlChange, ASmallerPoolThanTheLeasesOutSaysWhatFollows) {
  writeSeedRecord();
  const ProgramRun run = vornctl({"set", "pool", "2"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_NE(run.output.find("3 leases are out now"), std::string::npos) << run.output;
}

// In an empty directory a change creates the record from defaults: only the pool size changes, the
// port keeps its default of -1 and there are no leases.
TEST_F(VornctlChange, WithoutARecordAChangeStartsFromTheDefaults) {
  const ProgramRun run = vornctl({"set", "pool", "3"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  const StoredState stored;
  EXPECT_EQ(stored.data.tokenCount, 3);
  EXPECT_EQ(stored.data.port, -1);
  EXPECT_TRUE(stored.leases.empty());
}

// Command-line errors exit 2 and print the usage hint; a valid release that finds no lease,
// including the empty identifier, exits 1. In both cases output is empty, errors are not, and the
// record is unchanged. The checks include a pool bound of 1000000 and the refusal of a sign or
// blank before a number, although leading zeros pass.
TEST_F(VornctlChange, RefusedCommandsLeaveTheRecordByteIdentical) {
  struct Case {
    const char* name;
    Arguments arguments;
    int exitCode;
  } cases[] = {
      {"negative pool", {"set", "pool", "-1"}, 2},
      {"pool not a number", {"set", "pool", "abc"}, 2},
      {"pool with a tail", {"set", "pool", "12x"}, 2},
      {"pool with a sign", {"set", "pool", "+5"}, 2},
      {"pool with a blank", {"set", "pool", " 5"}, 2},
      {"empty pool", {"set", "pool", ""}, 2},
      {"pool too large", {"set", "pool", "1000001"}, 2},
      {"pool beyond 64 bits", {"set", "pool", "99999999999999999999999"}, 2},
      {"month 13", {"set", "date", "2026-13-01"}, 2},
      {"February 30", {"set", "date", "2026-02-30"}, 2},
      {"February 29 of a common year", {"set", "date", "2025-02-29"}, 2},
      {"date without leading zeros", {"set", "date", "2026-2-3"}, 2},
      {"date before 1970", {"set", "date", "1969-12-31"}, 2},
      {"set alone", {"set"}, 2},
      {"pool without value", {"set", "pool"}, 2},
      {"date without value", {"set", "date"}, 2},
      {"app version without value", {"set", "app-version"}, 2},
      {"two values", {"set", "pool", "5", "6"}, 2},
      {"unknown setting", {"set", "colour", "red"}, 2},
      {"port 0", {"set", "port", "0"}, 2},
      {"port beyond 65535", {"set", "port", "65536"}, 2},
      {"port that browsers refuse", {"set", "port", "25"}, 2},
      {"port with a sign", {"set", "port", "+8080"}, 2},
      {"address in three groups", {"set", "address", "10.0.0"}, 2},
      {"address as the record's word for all interfaces", {"set", "address", "any"}, 2},
      {"address as a name", {"set", "address", "localhost"}, 2},
      {"metrics listener without port", {"set", "metrics-listen", "127.0.0.1"}, 2},
      {"metrics listener on port 0", {"set", "metrics-listen", "127.0.0.1:0"}, 2},
      {"metrics listener on a name", {"set", "metrics-listen", "localhost:9464"}, 2},
      {"metrics listener on a group beyond 255", {"set", "metrics-listen", "127.0.0.256:9464"}, 2},
      {"store of an unknown kind", {"set", "store", "redis"}, 2},
      {"store in etcd without a pool", {"set", "store", "etcd", "http://127.0.0.1:2379"}, 2},
      {"store in etcd at an address that is neither http nor https",
       {"set", "store", "etcd", "unix://127.0.0.1:2379", "--pool", "p"}, 2},
      {"store in etcd with the password on the command line",
       {"set", "store", "etcd", "https://127.0.0.1:2379", "--pool", "p", "--user", "vorn",
        "--password", "secret"}, 2},
      {"store in etcd with an empty member",
       {"set", "store", "etcd", "http://127.0.0.1:2379,", "--pool", "p"}, 2},
      {"store in etcd with a pool name holding a slash",
       {"set", "store", "etcd", "http://127.0.0.1:2379", "--pool", "a/b"}, 2},
      {"status with an argument", {"status", "now"}, 2},
      {"metrics with an argument", {"metrics", "all"}, 2},
      {"show --json with another argument", {"show", "--json", "all"}, 2},
      {"release alone", {"release"}, 2},
      {"release of two", {"release", usedToken, otherToken}, 2},
      {"no command", {}, 2},
      {"unknown command", {"frobnicate"}, 2},
      {"show with an argument", {"show", "all"}, 2},
      {"uninstall with an argument", {"uninstall", "now"}, 2},
      {"release of an identifier without lease", {"release", "NOPE"}, 1},
      {"release of the empty identifier", {"release", ""}, 1},
  };
  for (const Case& c : cases) {
    writeSeedRecord();
    // Comparing raw bytes rather than loaded fields also catches a rewrite that would load back
    // the same values.
    const std::string before = dir.recordBytes(recordName);
    const ProgramRun run = vornctl(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(dir.recordBytes(recordName), before) << c.name;
    EXPECT_EQ(run.output, "") << c.name;
    EXPECT_NE(run.errors, "") << c.name;
    // Only usage errors carry the hint; the exit-1 release cases are not checked for it.
    if (c.exitCode == 2) {
      EXPECT_NE(run.errors.find(vornctl::usageHintText), std::string::npos) << c.name << ": " << run.errors;
    }
  }
}

// The state's every record goes (the record, its settings, the journal, the seat
// policy); the usage log, the history of who held what, stays. A second uninstall, as
// an installer that runs it whatever was stored, finds nothing and succeeds.
TEST_F(VornctlChange, UninstallDeletesTheStoredStateAndKeepsTheUsageLog) {
  // The extra vornctl commands and files below put more state in the directory than the record
  // alone, so uninstall has several files to delete.
  writeSeedRecord();
  ASSERT_EQ(vornctl({"set", "port", "8080"}).exitCode, 0);
  // The policy source file is written into the directory, loaded, then removed, so only what
  // vornctl stored from it is left for uninstall to delete.
  const std::string policyFile = dir.path() + "/no-cy.policy";
  std::ofstream(policyFile) << "EXCLUDE USER cy\n";
  ASSERT_EQ(vornctl({"policy", "load", policyFile}).exitCode, 0);
  std::filesystem::remove(policyFile);
  // Written by hand, with placeholder content; only its name matters, since uninstall must leave
  // it in place.
  const std::string usageLog = dir.path() + "/" + recordName + ".usage.jsonl";
  std::ofstream(usageLog) << "{}\n";
  // Guards the premise: with two or fewer entries, the final listing could match without uninstall
  // having deleted anything.
  ASSERT_GT(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()), 2);

  const ProgramRun run = vornctl({"uninstall"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  // The output is exactly the one confirmation line and nothing more.
  EXPECT_EQ(run.output, std::string(vornctl::uninstalledText) + "\n");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order, so the names are sorted before they are compared with
  // the sorted expected pair.
  std::sort(left.begin(), left.end());
  // The lock is the instance marker that vornctl held meanwhile, not state.
  EXPECT_EQ(left, (std::vector<std::string>{std::string(recordName) + ".lock",
                                            std::string(recordName) + ".usage.jsonl"}));

  // A second run finds nothing to delete, still exits 0, and prints a different text.
  const ProgramRun again = vornctl({"uninstall"});
  EXPECT_EQ(again.exitCode, 0) << again.errors;
  EXPECT_EQ(again.output, std::string(vornctl::nothingToUninstallText) + "\n");
}

// A state that cannot be used fails the change with the call that failed and the
// system's error; no advice about rights, as none is missing.
TEST_F(VornctlChange, AnUnwritableRecordFailsTheChange) {
  // A regular file used as the parent of a state directory, so opening the directory fails with
  // "Not a directory".
  const std::string plainFile = dir.path() + "/plain";
  std::ofstream(plainFile) << "x";
  const std::string record = dir.path() + "/" + recordName + ".record";
  struct Case {
    const char* name;
    std::string stateDirectory;
    std::string error;
  } cases[] = {
      // Not even root can make a state directory below a plain file.
      {"state directory below a plain file", plainFile + "/state",
       std::string(vornctl::instanceUnknownText) + ": open " + plainFile +
           "/state: Not a directory (errno "},
      // A directory where the new record is written first.
      {"the record's new file cannot be made", dir.path(),
       std::string(vornctl::saveFailedText) + ": unlink " + record + ".tmp: Is a directory (errno "},
  };
  // Seeding and the byte snapshot come before the ".tmp" directory is made, so the seed's own save
  // is not blocked by it.
  writeSeedRecord();
  const std::string before = dir.recordBytes(recordName);
  // A directory where the save expects its temporary file: the error text shows the save first
  // unlinks a leftover ".tmp", and that unlink fails with "Is a directory".
  std::filesystem::create_directory(record + ".tmp");
  for (const Case& c : cases) {
    SpawnedProgram::Launch launch(VORNCTL_PATH, {"set", "pool", "5"});
    // STATE_DIRECTORY chooses where the run looks for its state: the first case points below the
    // plain file, the second at this test's directory.
    launch.environment = {{"STATE_DIRECTORY", c.stateDirectory}};
    const ProgramRun run = runToEnd(launch, patience);
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_NE(run.errors.find(c.error), std::string::npos) << c.name << ": " << run.errors;
    // Neither failure is a permission error, so the rights hint must be absent.
    EXPECT_EQ(run.errors.find(vornctl::rightsHintText), std::string::npos)
        << c.name << ": " << run.errors;
    EXPECT_EQ(run.output, "") << c.name;
    // Both failures leave the seeded record as it was; the first case never reaches this directory
    // at all.
    EXPECT_EQ(dir.recordBytes(recordName), before) << c.name;
  }
}

// A user who may not write the state is told the call the system refused, and that
// rights are what is missing.
TEST_F(VornctlChange, AChangeRefusedForWantOfRightsSaysSo) {
  writeSeedRecord();
  const std::string before = dir.recordBytes(recordName);
  // A lock file and a state anyone may read (as an older version left them): the
  // change gets as far as its save.
  std::ofstream(dir.path() + "/" + recordName + ".lock");
  // Every file, the lock included, becomes readable by others, so the unprivileged run can read
  // and lock before it fails at the save.
  for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
    ASSERT_EQ(chmod(file.path().c_str(), 0644), 0) << file.path();
  }
  // Read and search rights without write: the run can open the existing files but cannot create
  // ".record.tmp" beside them.
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  SpawnedProgram::Launch launch(VORNCTL_PATH, {"set", "pool", "5"});
  // The child runs without the test's rights; this is what makes the 0555 directory refuse it.
  launch.unprivileged = true;
  const ProgramRun run = runToEnd(launch, patience);
  // Restores the owner's write right right after the run, before any check; the result of this
  // chmod is not checked.
  chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(run.exitCode, 1);
  // The failure is reported as the open of ".record.tmp", with "Permission denied", the error the
  // 0555 directory causes.
  EXPECT_NE(run.errors.find(std::string(vornctl::saveFailedText) + ": open " + dir.path() + "/" +
                            recordName + ".record.tmp: Permission denied (errno "),
            std::string::npos)
      << run.errors;
  EXPECT_NE(run.errors.find(vornctl::rightsHintText), std::string::npos) << run.errors;
  EXPECT_EQ(dir.recordBytes(recordName), before);
}

// A change over a damaged record keeps the damaged bytes beside it first, and says so.
TEST_F(VornctlChange, AChangeOverADamagedRecordKeepsItsBytesAndSaysSo) {
  // The record's text as written here; the error checked below reports a lease count that the text
  // cannot hold.
  const std::string damaged = "3|0|8080|4|5|1|A|3|u|i|10|20|c|v";
  dir.writeRecordBytes(recordName, damaged);
  const ProgramRun run = vornctl({"set", "pool", "7"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  // Damaged copies are named with this prefix and a time suffix; rfind(prefix, 0) == 0 is a
  // starts-with test.
  const std::string prefix = dir.path() + "/" + recordName + ".record.damaged-";
  std::vector<std::string> copies;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().string().rfind(prefix, 0) == 0) copies.push_back(entry.path().string());
  }
  // Exactly one copy is kept for one save over a damaged record.
  ASSERT_EQ(copies.size(), 1u) << run.errors;
  std::ifstream in(copies[0], std::ios::binary);
  // The copy holds the damaged bytes exactly, read in binary so nothing is translated.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), damaged);
  EXPECT_NE(run.errors.find("the lease count promises 4 leases, but the text holds at most 1"),
            std::string::npos)
      << run.errors;
  // The warning names the copy's full path, so the operator can find it.
  EXPECT_NE(run.errors.find(copies[0]), std::string::npos) << run.errors;
  EXPECT_EQ(StoredState().data.tokenCount, 7);
  // After the save the record loads without damage and carries the new pool size.
  EXPECT_EQ(StoredState().data.recordDamage(), "") << "the record is whole again";
}

// Client-supplied texts, including markup characters and '|', are shown as stored, while control
// bytes appear as \xNN escapes; a newline becomes \x0A, so the login that embeds "  Login: forged"
// stays on its own line. The unseeded case shows the record's path and every default.
TEST(VornctlShow, ShowsEveryFieldAndClientTextsAsTheyAre) {
  TempStateDirectory dir;
  const std::string location = dir.path() + "/" + recordName + ".record";
  struct Case {
    const char* name;
    bool seeded;
    std::vector<std::string> lines;
  } cases[] = {
      {"no record",
       false,
       {"Record: none yet at " + location + "; the defaults apply", "Port: not set",
        "Listening address: not set", "Pool size: 0", "Date value: not set",
        "Required application version: any", "Leases: 0"}},
      {"two leases",
       true,
       {"Record: " + location, "Port: 8080", "Listening address: all interfaces",
        "Pool size: 10", "Date value: 2026-12-31", "Required application version: 6.0|<v>",
        "Leases: 2", "Token <b>|</b>", "  Login: ann|<i>x</i>", "  Computer: PC|<7>&amp;",
        "  IP address: 10.0.0.7", "  Application version: 7.1|\"b\"",
        "  Issued: " + formatTime(1797109200), "  Expires: " + formatTime(4000000000),
        "Token Z9", "  Login: bob\\x0A  Login: forged\\x1B[31m",
        // C1's CSI in UTF-8 and a byte that is no UTF-8 are escaped; the accent stays.
        "  Computer: Z\xC3\xA9\\xC2\\x9B2J\\xFF",
        "  Application version: (none)", "  Issued: " + formatTime(900000000),
        "  Expires: " + formatTime(1000000000) + " (run out)"}},
  };
  // Only the seeded case writes a record; the first case leaves the directory empty.
  for (const Case& c : cases) {
    if (c.seeded) {
      StoredState stored;
      Data& data = stored.data;
      data.tokenCount = 10;
      data.dateValue = seedDate;
      data.port = 8080;
      data.listenAddress = anyAddressText;
      data.requiredAppVersion = "6.0|<v>";
      ASSERT_TRUE(data.saveState(std::vector<vorn::TokenLease>{
          vorn::TokenLease(4, 2, seedDate, "<b>|</b>", "ann|<i>x</i>", "10.0.0.7", 1797109200,
                     4000000000, "PC|<7>&amp;", "7.1|\"b\""),
          vorn::TokenLease(4, 2, seedDate, otherToken, "bob\n  Login: forged\x1b[31m", "::1", 900000000,
                     1000000000, "Z\xC3\xA9\xC2\x9B" "2J\xFF", ""),
      })) << c.name;
    }
    const ProgramRun run = vornctl({"show"});
    EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.errors;
    EXPECT_EQ(run.errors, "") << c.name;
    for (const std::string& line : c.lines) {
      // Each expected line must appear whole; the failure message prints the full output for
      // comparison.
      EXPECT_TRUE(hasLine(run.output, line)) << c.name << ": no line \"" << line << "\" in\n"
                                          << run.output;
    }
    const std::vector<std::string> lines = linesOf(run.output);
    // Counts lines that begin with the login label: exactly one per lease. An unescaped newline in
    // a login would make a third line in the seeded case.
    const auto logins = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("  Login: ", 0) == 0;
    });
    EXPECT_EQ(logins, c.seeded ? 2 : 0) << c.name << ": a client text made its own line";
  }
}

// A damaged record is shown as far as it reads, with a line that says so; showing it
// changes nothing.
TEST(VornctlShow, SaysThatARecordIsDamaged) {
  // The pool size is not a number, yet the port after it is still shown, and show exits 0.
  TempStateDirectory dir;
  const std::string damaged = "x|0|8080|0||any";
  dir.writeRecordBytes(recordName, damaged);
  const ProgramRun run = vornctl({"show"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  const std::string record = dir.path() + "/" + recordName + ".record";
  // The damage line gives the faulty field, the path of the copy the next save will make, and
  // "<time>" in place of its suffix, matching the damaged-copy test above.
  const std::string line = "Damaged record: the pool size (field 1) is not a number; shown as far as "
                           "it reads, and the next save keeps its bytes in " + record +
                           ".damaged-<time> before writing over it";
  EXPECT_TRUE(hasLine(run.output, line)) << run.output;
  EXPECT_TRUE(hasLine(run.output, "Port: 8080")) << run.output;
  // show only reads: the damaged bytes are still on disk, unchanged.
  EXPECT_EQ(dir.recordBytes(recordName), damaged);
}

// A record that cannot be read is reported as such, with the system's error, and never
// shown as the defaults of a record that is not there.
TEST(VornctlShow, ARecordThatCannotBeReadIsNotShownAsNone) {
  TempStateDirectory dir;
  const std::string record = dir.path() + "/" + recordName + ".record";
  // A directory at the record's path: it exists but cannot be read as a record.
  std::filesystem::create_directory(record);
  const ProgramRun run = vornctl({"show"});
  // Exits 1 and never prints "none yet", so a record that cannot be read is not taken for a
  // missing one.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output.find("none yet"), std::string::npos) << run.output;
  EXPECT_NE(run.errors.find(std::string(vornctl::recordUnreadableText) + ": open " + record +
                            ": it is not a regular file"),
            std::string::npos)
      << run.errors;
}

TEST(VornctlShow, ListsTheSettingsRecord) {
  TempStateDirectory dir;
  {
    StoredState stored;
    // set reports success as a bool; the settings are written only by saveSettings below.
    ASSERT_TRUE(stored.data.settings.set("metrics-port", "9100"));
    ASSERT_TRUE(stored.data.settings.set("note", "line\nbreak"));
    ASSERT_TRUE(stored.data.saveSettings());
  }
  const ProgramRun run = vornctl({"show"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  for (const std::string& line : {"Settings: " + dir.path() + "/" + recordName + ".settings",
                                 std::string("  metrics-port: 9100"),
                                 std::string("  note: line\\x0Abreak")}) {
    EXPECT_TRUE(hasLine(run.output, line)) << "no line \"" << line << "\" in\n" << run.output;
  }
}

// The program's JSON must equal the constants compiled into this test, key by key, with no extra
// keys: size and membership are both checked.
TEST(VornctlProtocol, PrintsOneObjectOfTheBuildsConstants) {
  TempStateDirectory dir;
  const ProgramRun run = vornctl({"protocol"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  nlohmann::json object;
  ASSERT_NO_THROW(object = nlohmann::json::parse(run.output)) << run.output;
  ASSERT_TRUE(object.is_object()) << run.output;

  const vorn::Profile& p = vorn::profile();
  const nlohmann::json expected = {
      {"tokenPathPrefix", p.tokenPathPrefix()},
      {"probePath", p.probePath()},
      {"renewMethod", renewMethod},
      {"grantMethod", grantMethod},
      {"returnMethod", returnMethod},
      {"computerKey", computerKey},
      {"loginKey", loginKey},
      {"tokenIdKey", tokenIdKey},
      {"appVersionKey", appVersionKey},
      {"grantTag", p.grantTag()},
      {"renewalTag", p.renewalTag()},
      {"serverVersion", serverVersion},
      {"managedSoftwareName", p.managedSoftwareName()},
      {"tokenType", static_cast<int>(p.tokenType())},
      {"tokenTypeName", p.tokenTypeName(p.tokenType())},
      {"leaseHours", static_cast<int>(p.leaseHours())},
      {"renewalSeconds", p.renewalSeconds()},
      {"encodingParameters", {p.encodingOffset(), p.encodingStep()}},
  };
  for (const auto& item : expected.items()) {
    ASSERT_TRUE(object.contains(item.key())) << item.key();
    EXPECT_EQ(object[item.key()], item.value()) << item.key();
  }
  // Membership alone would let extra keys through; equal sizes rule them out.
  EXPECT_EQ(object.size(), expected.size()) << run.output;
  // nlohmann::json compares numbers by value across integer and float types, so only this check
  // tells an integer from the same number printed as a float.
  for (const char* numeric : {"tokenType", "leaseHours", "renewalSeconds"}) {
    EXPECT_TRUE(object[numeric].is_number_integer()) << numeric;
  }
}

TEST(VornctlHelp, EveryHelpWordPrintsTheCommandsAndExitStatuses) {
  // All three help words must give the same result: exit 0, no errors, and every listed fragment
  // somewhere in the output.
  for (const char* word : {"help", "--help", "-h"}) {
    const ProgramRun run = vornctl({word});
    EXPECT_EQ(run.exitCode, 0) << word;
    EXPECT_EQ(run.errors, "") << word;
    for (const char* part : {"vornctl show", "vornctl set pool N", "vornctl set date YYYY-MM-DD",
                             "vornctl set app-version TEXT", "vornctl release TOKENID",
                             "vornctl protocol", "vornctl report [OPTIONS]", "vornctl policy check FILE",
                             "Exit status:",
                             "  2  bad usage"}) {
      // Fragments are matched as substrings, not whole lines, so the help layout around them may
      // vary.
      EXPECT_NE(run.output.find(part), std::string::npos) << word << ": " << part;
    }
  }
}

// A server on the state directory holds the instance marker; here the marker probe
// plays it.
TEST(VornctlWhileServerRuns, ChangesAreRefusedAndReadingStillWorks) {
  // While the marker is held, changes exit 1 with serverRunningText. A malformed command still
  // exits 2 without that text, because the command line is judged before the marker. show and
  // protocol succeed. The record is unchanged in every case.
  TempStateDirectory dir;
  writeSeedRecord();
  const std::string before = dir.recordBytes(recordName);
  MarkerHolder server;
  ASSERT_TRUE(server.claimed());
  struct Case {
    Arguments arguments;
    int exitCode;
    bool refused;
  } cases[] = {
      {{"set", "pool", "5"}, 1, true},
      {{"set", "date", "2027-01-01"}, 1, true},
      {{"set", "app-version", "8"}, 1, true},
      {{"release", usedToken}, 1, true},
      {{"uninstall"}, 1, true},
      {{"set", "pool", "x"}, 2, false},  // the command line is judged first
      {{"show"}, 0, false},
      {{"protocol"}, 0, false},
  };
  for (const Case& c : cases) {
    // A label for failure messages built from the first two arguments; every case has at least one
    // argument, so index 0 is always valid.
    const std::string name = c.arguments[0] + " " + (c.arguments.size() > 1 ? c.arguments[1] : "");
    const ProgramRun run = vornctl(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << name << ": " << run.errors;
    EXPECT_EQ(run.errors.find(vornctl::serverRunningText) != std::string::npos, c.refused)
        << name << ": " << run.errors;
    EXPECT_EQ(dir.recordBytes(recordName), before) << name;
  }
  server.release();
}

TEST(VornctlWhileServerRuns, AServerOnAnotherStateDirectoryDoesNotBlockChanges) {
  // Made first, and the marker is claimed while it is the newest directory; dir, made afterwards,
  // is where the seed and the change go.
  TempStateDirectory serversDirectory;
  MarkerHolder server;
  ASSERT_TRUE(server.claimed());
  TempStateDirectory dir;
  writeSeedRecord();
  const ProgramRun run = vornctl({"set", "pool", "5"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  // The change went through despite the held marker and was saved in dir.
  EXPECT_EQ(StoredState().data.tokenCount, 5);
  // The server's directory gained no record bytes: the change landed in dir only.
  EXPECT_EQ(serversDirectory.recordBytes(recordName), "");
}

}  // namespace
