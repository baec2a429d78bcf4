// A real etcd cluster for a test: Debian's etcd, each member on ports of 127.0.0.1 that
// were free, with its data in a scratch folder, started and killed by the test. The
// members go with the object. One object per thread, on a thread that outlives it.
//
// A secured cluster serves its clients over TLS only, with certificates the object makes
// with openssl in its folder (a CA, the members' certificate for IP 127.0.0.1, a client
// certificate, and a second CA that signed none of them), asks every client for a
// certificate of its CA, and has etcd's authentication enabled with the user `root`,
// whose login tokens (etcd's simple tokens) run out after `tokenSeconds`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cluster/etcd_transport.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/spawned_program.h"

class EtcdCluster {
 public:
  struct Secured {
    int tokenSeconds = 300;
  };

  // Starts `members` members and waits until the cluster answers; fails the calling
  // test when it does not within 30 seconds.
  explicit EtcdCluster(int members);
  EtcdCluster(int members, Secured secured);
  ~EtcdCluster();

  // "http://127.0.0.1:PORT" (secured: https) of each member, joined by commas.
  std::string endpointsText() const;
  std::vector<std::string> endpoints() const;
  // The members and, when secured, the CA, the client certificate and the login.
  vorn::cluster::EtcdConnection connection() const;

  // Secured: the files and the login.
  std::string caFile() const { return folder_.file("ca.pem"); }
  std::string otherCaFile() const { return folder_.file("other-ca.pem"); }
  std::string clientCertFile() const { return folder_.file("client.pem"); }
  std::string clientKeyFile() const { return folder_.file("client-key.pem"); }
  static constexpr char user[] = "root";
  static constexpr char password[] = "correct horse battery";

  // Kills member `index` at once (SIGKILL), as a crash would.
  void kill(int index);
  // Starts member `index` again on its data, with `extraArguments` added to its command
  // line (etcd's limits, for example "--max-txn-ops", "8").
  void restart(int index, const std::vector<std::string>& extraArguments = {});
  // Sends `signal` to member `index` (SIGSTOP, SIGCONT ...); false when it does not run.
  bool signal(int index, int signal);
  // The file member `index` writes its log to; it outlives the member's restarts, but
  // not the object.
  std::string logFile(int index) const;
  // What member `index` logged (a secured member logs the login tokens it drops).
  std::string logOf(int index) const;
  // Waits until the cluster answers a read with its quorum; false after `seconds`.
  bool waitUntilAnswering(int seconds) const;

 private:
  struct Member {
    std::string name;
    int clientPort = 0;
    int peerPort = 0;
    std::unique_ptr<SpawnedProgram> process;
  };
  void startAll(int members);
  void start(int index, const std::vector<std::string>& extraArguments = {});
  void makeCertificates();
  void enableAuthentication();
  std::string clientUrl(int port) const;

  ScratchFolder folder_;
  std::vector<Member> members_;
  std::string initialCluster_;
  bool secured_ = false;
  int tokenSeconds_ = 0;
  bool authenticating_ = false;
};
