// vornctl on a server whose pool is shared in etcd, while that server is stopped: the
// pool's own settings and leases are changed in etcd, and migrate moves a server's own
// pool into a shared pool and copies it back. Against a real etcd.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "app/fixed_texts.h"
#include "cluster/shared_pool.h"
#include "platform/network.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "state/profile.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/spawned_program.h"
#include "tests/support/temp_state.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"
#include "tokens/token_table.h"

namespace {

using namespace std::chrono_literals;

constexpr char poolName[] = "migrated";

ProgramRun vornctl(const std::vector<std::string>& arguments) {
  return runToEnd(SpawnedProgram::Launch(VORNCTL_PATH, arguments), 30s);
}

struct StoredState {
  std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  Data data{storeBaseName, "", *store};
  std::vector<vorn::TokenLease> leases = data.takeLoadedLeases().toVector();
};

vorn::TokenLease leaseOf(const std::string& tokenId, std::int64_t expiresAt) {
  return vorn::TokenLease(4, 2, 0, tokenId, "ann", "10.0.0.7", 1797109200, expiresAt, "PC7", "6.0");
}

std::set<std::string> idsOf(const std::vector<vorn::TokenLease>& leases) {
  std::set<std::string> ids;
  for (const vorn::TokenLease& lease : leases) ids.insert(lease.tokenId);
  return ids;
}

std::string renewalOf(const vorn::TokenLease& lease, const std::string& serverId) {
  return vorn::encodeReply(vorn::renewalText(lease.tokenId, serverId, lease.issuedAt),
                           vorn::profile().encodingOffset(), vorn::profile().encodingStep());
}

class VornctlSharedPool : public ::testing::Test {
 protected:
  void SetUp() override { vorn::initProfile(); }
  // The pool as etcd holds it now.
  struct PoolSnapshot {
    std::vector<vorn::TokenLease> leases;
    std::optional<vorn::cluster::SharedSettings> settings;
  };
  PoolSnapshot pool() {
    vorn::cluster::SharedPool shared(etcd.endpoints(), poolName);
    shared.load();
    PoolSnapshot snapshot{shared.leases(), std::nullopt};
    if (!shared.client().range(shared.layout().settingsKey(), "", {}).kvs.empty()) {
      snapshot.settings = shared.settings();
    }
    return snapshot;
  }

  EtcdCluster etcd{1};
  TempStateDirectory dir;
};

TEST_F(VornctlSharedPool, MigrateMovesTheOwnPoolIntoEtcdAndCopiesItBack) {
  const std::int64_t later = 4000000000;
  {
    StoredState stored;
    stored.data.tokenCount = 7;
    stored.data.requiredAppVersion = "6.0";
    ASSERT_TRUE(stored.data.saveState(std::vector<vorn::TokenLease>{
        leaseOf("KEEP1", later), leaseOf("KEEP2", later), leaseOf("GONE", 1000)}));
  }
  const std::string ownId = vorn::serverIdentifierFor(platform::hostName(), "vorn_token_server");
  ASSERT_EQ(vornctl({"set", "store", "etcd", etcd.endpointsText(), "--pool", poolName}).exitCode, 0);

  const ProgramRun into = vornctl({"migrate"});
  ASSERT_EQ(into.exitCode, 0) << into.errors;
  PoolSnapshot shared = pool();
  EXPECT_EQ(idsOf(shared.leases), (std::set<std::string>{"KEEP1", "KEEP2"}));
  ASSERT_TRUE(shared.settings.has_value());
  EXPECT_EQ(shared.settings->tokenCount, 7);
  EXPECT_EQ(shared.settings->requiredAppVersion, "6.0");
  EXPECT_EQ(shared.settings->acceptedServerIds, std::vector<std::string>{ownId});
  EXPECT_TRUE(StoredState().leases.empty()) << "the moved leases left the server's own record";

  // A second migrate finds the pool holding leases and changes nothing.
  EXPECT_EQ(vornctl({"migrate"}).exitCode, 1);

  // The stopped server's pool is changed in etcd, and shown from there.
  ASSERT_EQ(vornctl({"set", "pool", "9"}).exitCode, 0);
  EXPECT_EQ(pool().settings->tokenCount, 9);
  ASSERT_EQ(vornctl({"release", "KEEP2"}).exitCode, 0);
  EXPECT_EQ(idsOf(pool().leases), std::set<std::string>{"KEEP1"});
  const ProgramRun show = vornctl({"show", "--json"});
  EXPECT_NE(show.output.find("KEEP1"), std::string::npos) << show.output;

  // Back: the own state renews the pool's grants and the moved server's.
  ASSERT_EQ(vornctl({"set", "store", "local"}).exitCode, 0);
  const ProgramRun back = vornctl({"migrate"});
  ASSERT_EQ(back.exitCode, 0) << back.errors;
  StoredState local;
  EXPECT_EQ(idsOf(local.leases), std::set<std::string>{"KEEP1"});
  EXPECT_EQ(local.data.tokenCount, 9);
  vorn::TokenTable table(local.data, vorn::LeaseList(local.leases));
  EXPECT_TRUE(table.renewLease(renewalOf(leaseOf("KEEP1", later),
                                         vorn::TokenTable::poolIdentifierFor(poolName))));
  EXPECT_TRUE(table.renewLease(renewalOf(leaseOf("KEEP1", later), ownId)));
  EXPECT_FALSE(table.renewLease(renewalOf(leaseOf("KEEP1", later), "00000000")));
}

TEST_F(VornctlSharedPool, AnUnreachablePoolFailsTheCommandAndChangesNothing) {
  ASSERT_EQ(vornctl({"set", "store", "etcd", etcd.endpointsText(), "--pool", poolName}).exitCode, 0);
  etcd.kill(0);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"set", "pool", "3"}, {"show"}, {"migrate"}}) {
    const ProgramRun run = vornctl(arguments);
    EXPECT_EQ(run.exitCode, 1) << arguments[0];
    EXPECT_NE(run.errors.find("etcd"), std::string::npos) << run.errors;
  }
  // What is this server's own needs no etcd: the way back to the local store stays open.
  EXPECT_EQ(vornctl({"set", "store", "local"}).exitCode, 0);
}

}  // namespace
