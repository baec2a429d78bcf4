// A real etcd cluster for a test: Debian's etcd, each member on ports of 127.0.0.1 that
// were free, with its data in a scratch folder, started and killed by the test. The
// members go with the object. One object per thread, on a thread that outlives it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"
#include "tests/support/spawned_program.h"

class EtcdCluster {
 public:
  // Starts `members` members and waits until the cluster answers; fails the calling
  // test when it does not within 30 seconds.
  explicit EtcdCluster(int members);
  ~EtcdCluster();

  // "http://127.0.0.1:PORT" of each member, joined by commas.
  std::string endpointsText() const;
  std::vector<std::string> endpoints() const;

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
  // Waits until the cluster answers a read with its quorum; false after `seconds`.
  bool waitUntilAnswering(int seconds) const;

 private:
  struct Member {
    std::string name;
    int clientPort = 0;
    int peerPort = 0;
    std::unique_ptr<SpawnedProgram> process;
  };
  void start(int index, const std::vector<std::string>& extraArguments = {});

  ScratchFolder folder_;
  std::vector<Member> members_;
  std::string initialCluster_;
};
