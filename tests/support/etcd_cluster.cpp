/*
 * Runs a local etcd cluster with a chosen number of members for tests, each on its own free client
 * and peer port, with its data and log under folder_. startAll picks every port and builds the
 * initial-cluster list before starting any member, because each member's command line names all
 * peers. The secured constructor first makes certificates with openssl, then starts the members
 * with TLS and client-certificate checks, then turns on etcd's authentication. connection()
 * follows secured_ and authenticating_; the latter is set only after enableAuthentication's
 * requests, so those go without a user and password. kill, restart, signal and the log accessors
 * act on one member by index.
 */
#include "tests/support/etcd_cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "cluster/etcd_client.h"
#include "tests/support/free_port.h"

namespace {

constexpr char etcdProgram[] = "/usr/bin/etcd";
constexpr char opensslProgram[] = "/usr/bin/openssl";

// Peers always talk plain http; only the client URLs switch to https when secured.
std::string peerUrl(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Bounded to 30 s; a non-zero exit fails the test with openssl's output.
void openssl(std::vector<std::string> arguments) {
  const ProgramRun run = runToEnd(SpawnedProgram::Launch(opensslProgram, std::move(arguments)),
                                  std::chrono::seconds(30));
  ASSERT_EQ(run.exitCode, 0) << "openssl: " << run.output << run.errors;
}

}  // namespace

// Plain cluster: no certificates and no authentication.
EtcdCluster::EtcdCluster(int members) { startAll(members); }

// Order matters: members start with the certificates made first, and authentication is enabled
// only after startAll has waited for the cluster to answer.
EtcdCluster::EtcdCluster(int members, Secured secured)
    : secured_(true), tokenSeconds_(secured.tokenSeconds) {
  makeCertificates();
  startAll(members);
  enableAuthentication();
}

// Releases every member's process object in the body, so this runs before any member or the folder
// is destroyed.
EtcdCluster::~EtcdCluster() {
  for (Member& member : members_) member.process.reset();
}

void EtcdCluster::startAll(int members) {
  for (int i = 0; i < members; ++i) {
    Member member;
    member.name = "member" + std::to_string(i);
    member.clientPort = freePort();
    member.peerPort = freePort();
    initialCluster_ += (i == 0 ? "" : ",") + member.name + "=" + peerUrl(member.peerPort);
    members_.push_back(std::move(member));
  }
  for (int i = 0; i < members; ++i) start(i);
  EXPECT_TRUE(waitUntilAnswering(30)) << "the etcd cluster did not answer within 30 s";
}

std::string EtcdCluster::clientUrl(int port) const {
  return (secured_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
}

// Makes two self-signed CAs valid for 2 days; only "ca" signs the server and client certificates
// below.
void EtcdCluster::makeCertificates() {
  const auto file = [this](const std::string& name) { return folder_.file(name); };
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
  for (const std::string ca : {"ca", "other-ca"}) {
    std::vector<std::string> arguments = {"req", "-x509", "-days", "2", "-subj", "/CN=vorn test " + ca};
    arguments.insert(arguments.end(), ecKey.begin(), ecKey.end());
    arguments.insert(arguments.end(), {"-keyout", file(ca + "-key.pem"), "-out", file(ca + ".pem")});
    openssl(arguments);
  }
  // The members' certificate names the address the clients dial; the client's is for
  // client authentication alone, and has no common name, which etcd's gateway refuses
  // while its authentication is on (it would take it for a user's name).
  struct Certificate {
    std::string name, subject, extensions;
  };
  const Certificate certificates[] = {
      {"server", "/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n"},
      {"client", "/O=vorn test client", "extendedKeyUsage=clientAuth\n"}};
  // For each entry: write its extension file, make a key and a signing request, then sign it with
  // "ca"; -CAcreateserial creates the serial file when it is missing.
  for (const auto& [name, subject, extensions] : certificates) {
    std::ofstream(file(name + ".ext")) << extensions;
    std::vector<std::string> request = {"req", "-subj", subject};
    request.insert(request.end(), ecKey.begin(), ecKey.end());
    request.insert(request.end(), {"-keyout", file(name + "-key.pem"), "-out", file(name + ".csr")});
    openssl(request);
    openssl({"x509", "-req", "-days", "2", "-in", file(name + ".csr"), "-CA", file("ca.pem"),
             "-CAkey", file("ca-key.pem"), "-CAcreateserial", "-extfile", file(name + ".ext"),
             "-out", file(name + ".pem")});
  }
}

// Runs before authenticating_ is set, so these requests carry the client certificate but no
// credentials. Enabling comes last: after it, requests need credentials. authenticating_ is set
// even when a step failed, and exceptions other than runtime_error propagate.
void EtcdCluster::enableAuthentication() {
  const vorn::cluster::EtcdTransport etcd(connection(), std::chrono::milliseconds(5000));
  const std::string login = std::string("{\"name\":\"") + user + "\",\"password\":\"" + password + "\"}";
  try {
    etcd.post("/v3/auth/user/add", login);
    etcd.post("/v3/auth/role/add", "{\"name\":\"root\"}");
    etcd.post("/v3/auth/user/grant", std::string("{\"user\":\"") + user + "\",\"role\":\"root\"}");
    etcd.post("/v3/auth/enable", "{}");
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << "etcd's authentication could not be enabled: " << e.what();
  }
  authenticating_ = true;
}

// The folder's path serves as the cluster token, so clusters in different folders get different
// tokens; secured clusters log at info level, others only errors.
void EtcdCluster::start(int index, const std::vector<std::string>& extraArguments) {
  Member& member = members_[static_cast<std::size_t>(index)];
  std::vector<std::string> arguments = {
      "--name", member.name, "--data-dir", folder_.file(member.name),
      "--listen-client-urls", clientUrl(member.clientPort),
      "--advertise-client-urls", clientUrl(member.clientPort),
      "--listen-peer-urls", peerUrl(member.peerPort),
      "--initial-advertise-peer-urls", peerUrl(member.peerPort),
      "--initial-cluster", initialCluster_, "--initial-cluster-token", folder_.path(),
      "--initial-cluster-state", "new", "--log-level", secured_ ? "info" : "error"};
  if (secured_) {
    arguments.insert(arguments.end(),
                     {"--cert-file", folder_.file("server.pem"), "--key-file",
                      folder_.file("server-key.pem"), "--client-cert-auth", "--trusted-ca-file",
                      caFile(), "--auth-token", "simple", "--auth-token-ttl",
                      std::to_string(tokenSeconds_), "--logger", "zap"});
  }
  // Extra arguments come after the defaults, so etcd sees them last.
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  SpawnedProgram::Launch launch(etcdProgram, arguments);
  // Output goes to the member's log file, which logFile and logOf read back.
  launch.streams = SpawnedProgram::Streams::toFile;
  launch.outputFile = folder_.file(member.name + ".log");
  // No metrics or profiling listeners of its own on ports another test may use.
  launch.environment = {{"ETCD_LISTEN_METRICS_URLS", ""}};
  member.process = std::make_unique<SpawnedProgram>(launch);
  ASSERT_TRUE(member.process->started()) << etcdProgram << " could not be started";
}

// The member's name, ports and data directory stay, so restart starts it again with the same ones.
void EtcdCluster::kill(int index) {
  Member& member = members_[static_cast<std::size_t>(index)];
  member.process->sendSignal(SIGKILL);
  member.process->waitForExit(std::chrono::seconds(10));
  member.process.reset();
}

void EtcdCluster::restart(int index, const std::vector<std::string>& extraArguments) {
  start(index, extraArguments);
}

// False for a killed member, whose process object is null, and whenever sending fails.
bool EtcdCluster::signal(int index, int signal) {
  Member& member = members_[static_cast<std::size_t>(index)];
  return member.process && member.process->sendSignal(signal);
}

std::string EtcdCluster::logFile(int index) const {
  return folder_.file(members_[static_cast<std::size_t>(index)].name + ".log");
}

std::string EtcdCluster::logOf(int index) const {
  std::ifstream file(logFile(index));
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> EtcdCluster::endpoints() const {
  std::vector<std::string> all;
  for (const Member& member : members_) all.push_back(clientUrl(member.clientPort));
  return all;
}

std::string EtcdCluster::endpointsText() const {
  std::string text;
  for (const std::string& endpoint : endpoints()) text += (text.empty() ? "" : ",") + endpoint;
  return text;
}

vorn::cluster::EtcdConnection EtcdCluster::connection() const {
  vorn::cluster::EtcdConnection connection(endpoints());
  if (secured_) {
    connection.caFile = caFile();
    connection.certFile = clientCertFile();
    connection.keyFile = clientKeyFile();
  }
  if (authenticating_) {
    connection.user = user;
    connection.password = password;
  }
  return connection;
}

// Each try sends one range request with a 1 s timeout and sleeps 200 ms after an unreachable
// store. Only StoreUnreachable is retried; any other exception propagates.
bool EtcdCluster::waitUntilAnswering(int seconds) const {
  const vorn::cluster::EtcdClient client(connection(), std::chrono::milliseconds(1000));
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
