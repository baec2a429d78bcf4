// A shared pool in an etcd that takes clients over TLS only, with a client certificate,
// and with etcd's authentication on: the real server program, pointed at it with
// `vornctl set store`, serves clients on its socket, keeps serving after etcd drops its
// login token, and says what is wrong when the CA or the password is; the password
// stays in its own file, for the server's user alone, and out of `vornctl show`.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/fixed_texts.h"
#include "cluster/etcd_transport.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/free_port.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/spawned_program.h"
#include "tests/support/temp_state.h"
#include "tools/client/vorn_client.h"

namespace {

using namespace std::chrono_literals;
using Arguments = std::vector<std::string>;

// The bound of every wait: generous, as a loaded machine may be slow, and a passing
// test never waits for it to run out.
constexpr auto patience = 30s;
constexpr char poolName[] = "secured";
// etcd drops a login token that went unused this long.
constexpr int tokenSeconds = 2;

ProgramRun vornctl(const Arguments& arguments) {
  return runToEnd(SpawnedProgram::Launch(VORNCTL_PATH, arguments), patience);
}

// Whether etcd's log says it dropped the login token `token`.
bool logsDropped(const std::string& log, const std::string& token) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(token) != std::string::npos && line.find("delet") != std::string::npos) return true;
  }
  return false;
}

class SecuredEtcdStore : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freePort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(directory.storeServingState(port, 1));
  }

  // `set store` for the secured cluster, with `ca` as the CA file and the password
  // read from a file that holds `password`.
  ProgramRun setStore(const std::string& ca, const std::string& password) {
    const std::string file = scratch.file("etcd-password");
    std::ofstream(file) << password << '\n';
    return vornctl({"set", "store", "etcd", etcd.endpointsText(), "--pool", poolName, "--ca", ca,
                    "--cert", etcd.clientCertFile(), "--key", etcd.clientKeyFile(), "--user",
                    EtcdCluster::user, "--password-file", file});
  }

  std::string passwordRecordPath() const {
    return directory.path() + "/" + Data::storeNameFor(storeBaseName) + ".store-password";
  }

  void startServer() {
    server = std::make_unique<SpawnedProgram>(SpawnedProgram::Launch(VORN_SERVER_PATH));
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->readUntil(commandsHeaderText, patience)) << server->output();
  }

  vorn::client::AcquireResult acquire(const std::string& tokenId) {
    vorn::client::GrantRequest request;
    request.tokenId = tokenId;
    request.login = "ann";
    request.computer = "PC7";
    request.appVersion = "6.0";
    return vorn::client::acquire(where(), request);
  }
  vorn::client::Server where() const {
    vorn::client::Server server;
    server.url = "http://127.0.0.1:" + std::to_string(port);
    return server;
  }

  // Waits until etcd has dropped every login token last used before now: it drops them
  // in the order they run out, so once a token taken now is dropped, so are they.
  void waitUntilEarlierTokensAreDropped() {
    vorn::cluster::EtcdConnection connection = etcd.connection();
    connection.user.clear();
    const vorn::cluster::EtcdTransport transport(connection, 5s);
    const std::string reply =
        transport
            .post("/v3/auth/authenticate", nlohmann::json{{"name", EtcdCluster::user},
                                                          {"password", EtcdCluster::password}}
                                               .dump())
            .body;
    const std::string token = nlohmann::json::parse(reply).value("token", "");
    ASSERT_FALSE(token.empty()) << reply;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!logsDropped(etcd.logOf(0), token)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << etcd.logOf(0);
      std::this_thread::sleep_for(100ms);
    }
  }

  EtcdCluster etcd{1, EtcdCluster::Secured{tokenSeconds}};
  TempStateDirectory directory;
  ScratchFolder scratch;
  int port = 0;
  std::unique_ptr<SpawnedProgram> server;
};

TEST_F(SecuredEtcdStore, ServesOverTlsWithACertificateAndAPasswordAndOutlivesItsToken) {
  const ProgramRun set = setStore(etcd.caFile(), EtcdCluster::password);
  ASSERT_EQ(set.exitCode, 0) << set.output << set.errors;

  // The password is in a file of its own, for the server's user alone, as given.
  struct stat status {};
  ASSERT_EQ(::stat(passwordRecordPath().c_str(), &status), 0) << passwordRecordPath();
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  std::ifstream record(passwordRecordPath());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(record), std::istreambuf_iterator<char>()),
            EtcdCluster::password);

  // The stopped server's pool is set up in etcd through the same connection.
  const ProgramRun pool = vornctl({"set", "pool", "2"});
  ASSERT_EQ(pool.exitCode, 0) << pool.output << pool.errors;

  startServer();
  const vorn::client::AcquireResult first = acquire("A1");
  ASSERT_EQ(first.outcome, vorn::client::Outcome::ok) << first.detail << server->output();

  for (const Arguments& show : {Arguments{"show"}, Arguments{"show", "--json"}}) {
    const ProgramRun run = vornctl(show);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.output.find(EtcdCluster::password), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("store-password"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("A1"), std::string::npos) << "served from etcd: " << run.output;
  }

  // A server that sends nothing for longer than the token lives (held stopped here)
  // finds its login gone, logs in again and goes on.
  ASSERT_TRUE(server->sendSignal(SIGSTOP));
  waitUntilEarlierTokensAreDropped();
  ASSERT_TRUE(server->sendSignal(SIGCONT));
  EXPECT_EQ(vorn::client::renew(where(), first.grant).outcome, vorn::client::Outcome::ok)
      << server->output();
  EXPECT_EQ(acquire("B2").outcome, vorn::client::Outcome::ok) << server->output();
  EXPECT_EQ(acquire("C3").outcome, vorn::client::Outcome::noTokenFree) << "the pool is 2";
  ASSERT_TRUE(server->sendSignal(SIGTERM));
  EXPECT_EQ(server->waitForExit(patience), 0) << server->output();
}

TEST_F(SecuredEtcdStore, AWrongCaOrPasswordStopsTheStartSayingWhichItIs) {
  struct Case {
    const char* name;
    std::string ca;
    std::string password;
    const char* said;
  } cases[] = {
      {"a CA that signed no member", etcd.otherCaFile(), EtcdCluster::password, "certificate"},
      {"a wrong password", etcd.caFile(), "wrong horse", "refused the user root and its password"},
  };
  for (const Case& c : cases) {
    const ProgramRun set = setStore(c.ca, c.password);
    ASSERT_EQ(set.exitCode, 0) << c.name << ": " << set.errors;
    const ProgramRun start = runToEnd(SpawnedProgram::Launch(VORN_SERVER_PATH), patience);
    EXPECT_EQ(start.exitCode, 10) << c.name << ": " << start.output;
    EXPECT_NE(start.output.find(c.said), std::string::npos) << c.name << ": " << start.output;
    EXPECT_EQ(start.output.find("unreachable"), std::string::npos) << c.name << ": " << start.output;
    const ProgramRun show = vornctl({"show"});
    EXPECT_NE(show.errors.find(c.said), std::string::npos) << c.name << ": " << show.errors;
  }
}

TEST_F(SecuredEtcdStore, ThePasswordIsReadFromStandardInputAndNeverTakenFromTheCommandLine) {
  SpawnedProgram::Launch launch(
      VORNCTL_PATH, {"set", "store", "etcd", etcd.endpointsText(), "--pool", poolName, "--ca",
                     etcd.caFile(), "--cert", etcd.clientCertFile(), "--key",
                     etcd.clientKeyFile(), "--user", EtcdCluster::user, "--password-stdin"});
  SpawnedProgram set(launch);
  ASSERT_TRUE(set.writeInput(std::string(EtcdCluster::password) + "\n"));
  set.closeInput();
  ASSERT_EQ(set.waitForExit(patience), 0) << set.output();
  EXPECT_EQ(vornctl({"set", "pool", "1"}).exitCode, 0) << "logged in with the password read";

  const ProgramRun onCommandLine =
      vornctl({"set", "store", "etcd", etcd.endpointsText(), "--pool", poolName, "--user",
               EtcdCluster::user, "--password", EtcdCluster::password});
  EXPECT_EQ(onCommandLine.exitCode, 2);

  // A store without a user keeps no password.
  ASSERT_EQ(vornctl({"set", "store", "etcd", etcd.endpointsText(), "--pool", poolName}).exitCode, 0);
  std::ifstream record(passwordRecordPath());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(record), std::istreambuf_iterator<char>()), "");
}

}  // namespace
