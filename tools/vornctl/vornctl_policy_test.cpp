// `vornctl policy check FILE` run as the operator runs it: on policy files good and
// bad, against the pool of the stored record (no server runs here; the running
// server's pool is proven in vornctl_live_test.cpp), judged by its exit status and
// what it prints on each stream.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "app/fixed_texts.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "tests/support/spawned_program.h"
#include "tests/support/temp_state.h"
#include "tools/vornctl/run.h"

namespace {

using namespace std::chrono_literals;
using Arguments = std::vector<std::string>;

// Upper bound on each vornctl run, handed to runToEnd with every launch.
constexpr auto patience = 30s;

// Starts the built vornctl with these arguments and waits for it to end; the ProgramRun carries
// its exit status and what it wrote on each stream, which the tests compare whole.
ProgramRun vornctl(const Arguments& arguments) {
  return runToEnd(SpawnedProgram::Launch(VORNCTL_PATH, arguments), patience);
}

// Each test gets its own state directory holding a stored record; no server is started, so `policy
// check` can only measure reservations against the pool saved in that record.
class VornctlPolicyCheck : public ::testing::Test {
 protected:
  // Every test starts from a pool of 25, the figure the good-policy summaries end with; a test may
  // store a different pool over it.
  void SetUp() override { storePool(25); }

  // Writes the record vornctl reads: a Data over the system record store under the store's base
  // name, with only tokenCount set, saved with an empty lease list so the check sees a pool and no
  // leases.
  void storePool(std::int32_t pool) {
    const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
    Data data(storeBaseName, "", *store);
    data.tokenCount = pool;
    ASSERT_TRUE(data.saveState(vorn::LeaseList()));
  }

  // A policy file in the test's own folder; its path.
  std::string writePolicy(const std::string& name, const std::string& text) {
    // Policy files sit in the same state directory as the record.
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Holds both the stored record and the test's policy files.
  TempStateDirectory dir;
};

// Only the three group lines (GROUP, HOST_GROUP, ADDRESS_GROUP) count as groups, and the other
// five lines as rules, giving "3 groups, 5 rules"; the single RESERVE gives "2 of 25".
TEST_F(VornctlPolicyCheck, AGoodPolicyIsSummedUpAgainstThePoolInForce) {
  const std::string path = writePolicy("site.policy",
                                       "GROUP design alice bob carol\n"
                                       "HOST_GROUP lab pc-01 pc-02\n"
                                       "ADDRESS_GROUP vpn 10.8.0.0/16 fd00::/8\n"
                                       "RESERVE 2 GROUP design\n"
                                       "MAX 5 HOST_GROUP lab\n"
                                       "MAX 1 EACH_USER\n"
                                       "INCLUDE ADDRESS_GROUP vpn\n"
                                       "EXCLUDE USER mallory\n");
  const ProgramRun run = vornctl({"policy", "check", path});
  EXPECT_EQ(run.exitCode, vornctl::exitDone) << run.errors;
  EXPECT_EQ(run.output, path + ": 3 groups, 5 rules; reservations 2 of 25 tokens\n");
  EXPECT_EQ(run.errors, "");

  // A file with nothing but a comment line is a valid policy with zero groups, zero rules and
  // nothing reserved.
  const std::string empty = writePolicy("empty.policy", "# nothing yet\n");
  const ProgramRun emptyRun = vornctl({"policy", "check", empty});
  EXPECT_EQ(emptyRun.exitCode, vornctl::exitDone) << emptyRun.errors;
  EXPECT_EQ(emptyRun.output, empty + ": 0 groups, 0 rules; reservations 0 of 25 tokens\n");
}

TEST_F(VornctlPolicyCheck, EveryErrorIsPrintedWithItsPlaceAndTheCheckFails) {
  const std::string path = writePolicy("bad.policy",
                                       "GROUP design alice bob\n"
                                       "MAX 5 GROUP desing\n"
                                       "RESERVE -2 GROUP design\n"
                                       "ADDRESS_GROUP vpn 10.8.0.0/33\n");
  // A failed check prints nothing on standard output; only the error stream carries the faults.
  const ProgramRun run = vornctl({"policy", "check", path});
  EXPECT_EQ(run.exitCode, vornctl::exitFailed);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors,
            path + ":2:13: unknown group \"desing\": expected a group that a GROUP line defines\n" +
                path + ":3:9: expected a count, a whole number from 0 to 1000000, not \"-2\"\n" +
                path + ":4:19: expected a prefix length from 0 to 32 after the \"/\" of \"10.8.0.0/33\"\n");
}

TEST_F(VornctlPolicyCheck, ReservationsBeyondTheStoredPoolAreAnError) {
  storePool(3);
  const std::string path =
      writePolicy("reserve.policy", "GROUP a ann\nGROUP b bob\nRESERVE 2 GROUP a\nRESERVE 2 GROUP b\n");
  const ProgramRun run = vornctl({"policy", "check", path});
  EXPECT_EQ(run.exitCode, vornctl::exitFailed);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, path + ":4:1: reservations add up to 4, more than the pool of 3 tokens\n");
}

// A file that cannot be opened is named with the system's reason in parentheses, while a folder
// gets a message of its own instead of a system error.
TEST_F(VornctlPolicyCheck, AFileThatCannotBeReadIsNamed) {
  const std::string missing = dir.path() + "/none.policy";
  ProgramRun run = vornctl({"policy", "check", missing});
  EXPECT_EQ(run.exitCode, vornctl::exitFailed);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, "vornctl: cannot read the policy " + missing + " (No such file or directory)\n");

  run = vornctl({"policy", "check", dir.path()});
  EXPECT_EQ(run.exitCode, vornctl::exitFailed);
  EXPECT_EQ(run.errors,
            "vornctl: cannot read the policy " + dir.path() + " (it is a folder; expected a file)\n");
}

// Each incomplete or wrong command exits with exitBadUsage, which is distinct from exitFailed for
// a policy with faults.
TEST_F(VornctlPolicyCheck, AnIncompleteCommandIsBadUsage) {
  const struct {
    Arguments arguments;
    const char* error;
  } cases[] = {
      {{"policy"}, "vornctl: policy: what to do? (check FILE, load FILE or show)\n"},
      {{"policy", "lint", "x"}, "vornctl: policy: unknown command \"lint\" (check FILE, load FILE or show)\n"},
      {{"policy", "check"}, "vornctl: policy check: the policy's file is missing\n"},
      {{"policy", "load"}, "vornctl: policy load: the policy's file is missing\n"},
      {{"policy", "check", "a", "b"}, "vornctl: policy: unexpected argument \"b\"\n"},
      {{"policy", "show", "a"}, "vornctl: policy: unexpected argument \"a\"\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = vornctl(c.arguments);
    EXPECT_EQ(run.exitCode, vornctl::exitBadUsage) << c.error;
    // Only the first line of the error stream is compared, so any text after it is left unchecked;
    // if no newline were written, find gives npos, npos + 1 wraps to 0, and the empty substring
    // fails the comparison.
    EXPECT_EQ(run.errors.substr(0, run.errors.find('\n') + 1), c.error);
  }
}

}  // namespace
