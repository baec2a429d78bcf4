#include "tests/support/etcd_cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "cluster/etcd_client.h"
#include "tests/support/free_port.h"

namespace {

constexpr char etcdProgram[] = "/usr/bin/etcd";

std::string localUrl(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

EtcdCluster::EtcdCluster(int members) {
  for (int i = 0; i < members; ++i) {
    Member member;
    member.name = "member" + std::to_string(i);
    member.clientPort = freePort();
    member.peerPort = freePort();
    initialCluster_ += (i == 0 ? "" : ",") + member.name + "=" + localUrl(member.peerPort);
    members_.push_back(std::move(member));
  }
  for (int i = 0; i < members; ++i) start(i);
  EXPECT_TRUE(waitUntilAnswering(30)) << "the etcd cluster did not answer within 30 s";
}

EtcdCluster::~EtcdCluster() {
  for (Member& member : members_) member.process.reset();
}

void EtcdCluster::start(int index, const std::vector<std::string>& extraArguments) {
  Member& member = members_[static_cast<std::size_t>(index)];
  std::vector<std::string> arguments{
      "--name", member.name, "--data-dir", folder_.file(member.name),
      "--listen-client-urls", localUrl(member.clientPort),
      "--advertise-client-urls", localUrl(member.clientPort),
      "--listen-peer-urls", localUrl(member.peerPort),
      "--initial-advertise-peer-urls", localUrl(member.peerPort),
      "--initial-cluster", initialCluster_, "--initial-cluster-token", folder_.path(),
      "--initial-cluster-state", "new", "--log-level", "error"};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  SpawnedProgram::Launch launch(etcdProgram, arguments);
  launch.streams = SpawnedProgram::Streams::toFile;
  launch.outputFile = folder_.file(member.name + ".log");
  // No metrics or profiling listeners of its own on ports another test may use.
  launch.environment = {{"ETCD_LISTEN_METRICS_URLS", ""}};
  member.process = std::make_unique<SpawnedProgram>(launch);
  ASSERT_TRUE(member.process->started()) << etcdProgram << " could not be started";
}

void EtcdCluster::kill(int index) {
  Member& member = members_[static_cast<std::size_t>(index)];
  member.process->sendSignal(SIGKILL);
  member.process->waitForExit(std::chrono::seconds(10));
  member.process.reset();
}

void EtcdCluster::restart(int index, const std::vector<std::string>& extraArguments) {
  start(index, extraArguments);
}

bool EtcdCluster::signal(int index, int signal) {
  Member& member = members_[static_cast<std::size_t>(index)];
  return member.process && member.process->sendSignal(signal);
}

std::string EtcdCluster::logFile(int index) const {
  return folder_.file(members_[static_cast<std::size_t>(index)].name + ".log");
}

std::vector<std::string> EtcdCluster::endpoints() const {
  std::vector<std::string> all;
  for (const Member& member : members_) all.push_back(localUrl(member.clientPort));
  return all;
}

std::string EtcdCluster::endpointsText() const {
  std::string text;
  for (const std::string& endpoint : endpoints()) text += (text.empty() ? "" : ",") + endpoint;
  return text;
}

bool EtcdCluster::waitUntilAnswering(int seconds) const {
  const vorn::cluster::EtcdClient client(endpoints(), std::chrono::milliseconds(1000));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    try {
      client.range("/", "", {});
      return true;
    } catch (const vorn::cluster::StoreUnreachable&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  return false;
}
