/*
 * Starts a single-member etcd cluster as a child process and kills it when the object goes.
 * freePort binds a loopback socket to port 0, reads back the port the kernel chose and closes the
 * socket again, so the port is only probably still free when etcd binds it. The constructor picks
 * the client and peer ports that way, forks, points the child's standard output and error at
 * etcd.log in the folder, and execs etcd. It does not wait for etcd to answer.
 */
#include "bench/etcd_member.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace bench {

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("no free port");
  return ntohs(address.sin_port);
}

EtcdMember::EtcdMember(const std::string& folder) {
  clientPort_ = freePort();
  const int peerPort = freePort();
  url_ = "http://127.0.0.1:" + std::to_string(clientPort_);
  const std::string peerUrl = "http://127.0.0.1:" + std::to_string(peerPort);
  const std::vector<std::string> arguments = {
      "/usr/bin/etcd", "--name", "bench", "--data-dir", folder + "/etcd",
      "--listen-client-urls", url_, "--advertise-client-urls", url_,
      "--listen-peer-urls", peerUrl, "--initial-advertise-peer-urls", peerUrl,
      "--initial-cluster", "bench=" + peerUrl, "--log-level", "error"};
  const std::string logPath = folder + "/etcd.log";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

// SIGKILL gives etcd no grace period; waitpid then reaps the child. The data directory stays in
// the folder.
EtcdMember::~EtcdMember() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace bench
