// The administrator's channel on POSIX: a Unix domain socket beside the record, mode
// 0600, and a check of every peer's credentials, so that only root and the server's
// own user are served even if the socket's mode were loosened.
#include "platform/admin_channel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/record_store.h"

namespace platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The socket follows the state directory, as the record and the instance lock do.
std::string socketPath(const std::string& recordName) {
  const std::string record = openSystemRecordStore()->location(recordName, RecordKind::state);
  const std::string::size_type slash = record.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : record.substr(0, slash);
  return directory + "/" + recordName + ".admin";
}

std::string systemError(const char* call, const std::string& path, int error) {
  return std::string(call) + " " + path + ": " + std::strerror(error) + " (errno " +
         std::to_string(error) + ")";
}

// Fills `address` with `path`; false when the path is too long for a socket address.
bool socketAddress(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int waitFor(int fd, short events, milliseconds wait) {
  pollfd entry{fd, events, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(wait.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  return ready;
}

std::string userName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return "";
  }
  return found->pw_name;
}

class SocketConnection : public AdminConnection {
 public:
  SocketConnection(int fd, bool admitted, std::string peer)
      : fd_(fd), admitted_(admitted), peer_(std::move(peer)) {}
  ~SocketConnection() override { ::close(fd_); }

  long read(char* buffer, std::size_t size, milliseconds wait) override {
    if (waitFor(fd_, POLLIN, wait) <= 0) return -1;
    ssize_t got = 0;
    do {
      got = ::recv(fd_, buffer, size, 0);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<long>(got);
  }

  bool write(const std::string& bytes, milliseconds wait) override {
    const Clock::time_point deadline = Clock::now() + wait;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || waitFor(fd_, POLLOUT, left) <= 0) return false;
      // MSG_NOSIGNAL: a client that went away must not end the server with SIGPIPE.
      const ssize_t put =
          ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;
      }
      sent += static_cast<std::size_t>(put);
    }
    return true;
  }

  bool admitted() const override { return admitted_; }
  std::string peer() const override { return peer_; }

 private:
  const int fd_;
  const bool admitted_;
  const std::string peer_;
};

class SocketListener : public AdminListener {
 public:
  SocketListener(int fd, std::string path, ino_t inode, int wakeRead, int wakeWrite)
      : fd_(fd), path_(std::move(path)), inode_(inode), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}

  ~SocketListener() override {
    ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    // Only our own socket: a server started after this one may have replaced it.
    struct stat now {};
    if (::lstat(path_.c_str(), &now) == 0 && now.st_ino == inode_) ::unlink(path_.c_str());
  }

  std::unique_ptr<AdminConnection> accept() override {
    for (;;) {
      if (closed_) return nullptr;
      pollfd entries[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return nullptr;
      }
      if (closed_ || (entries[1].revents & POLLIN) != 0) return nullptr;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // A client that gave up before it was accepted, or a passing shortage of
        // descriptors: the channel itself stays usable.
        if (errno == EMFILE || errno == ENFILE) waitFor(wakeRead_, POLLIN, milliseconds(100));
        continue;
      }
      ucred credentials{};
      socklen_t length = sizeof credentials;
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        ::close(client);
        continue;
      }
      const bool admitted = credentials.uid == 0 || credentials.uid == ::geteuid();
      const std::string name = userName(credentials.uid);
      std::string peer = "uid " + std::to_string(credentials.uid);
      if (!name.empty()) peer += " (" + name + ")";
      peer += ", pid " + std::to_string(credentials.pid);
      return std::make_unique<SocketConnection>(client, admitted, std::move(peer));
    }
  }

  void close() override {
    closed_ = true;
    const char wake = 1;
    while (::write(wakeWrite_, &wake, 1) < 0 && errno == EINTR) {
    }
  }

  std::string location() const override { return path_; }

 private:
  const int fd_;
  const std::string path_;
  const ino_t inode_;
  const int wakeRead_;
  const int wakeWrite_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<AdminListener> listenForAdmin(const std::string& /*serverName*/,
                                              const std::string& recordName, std::string& error) {
  const std::string path = socketPath(recordName);
  sockaddr_un address{};
  if (!socketAddress(path, address)) {
    error = "the path " + path + " is too long for a local socket";
    return nullptr;
  }
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    // Only a socket is ours to replace (one a crashed server left): anything else
    // there was put by somebody else and stays.
    if (!S_ISSOCK(existing.st_mode)) {
      error = path + " exists and is not a socket";
      return nullptr;
    }
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = systemError("socket", path, errno);
    return nullptr;
  }
  // Connecting needs write access to the socket: only its owner keeps it. The mode is
  // the one bind gives it, as a chmod afterwards would go by the name, which by then
  // may be a link somebody put there. The mask is the process's, for this call alone.
  const mode_t previousMask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  ::umask(previousMask);
  if (bound != 0) {
    error = systemError("bind", path, bindError);
    ::close(fd);
    return nullptr;
  }
  struct stat made {};
  if (::lstat(path.c_str(), &made) != 0 || ::listen(fd, 64) != 0) {
    error = systemError("listen", path, errno);
    ::close(fd);
    ::unlink(path.c_str());
    return nullptr;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = systemError("pipe", path, errno);
    ::close(fd);
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::make_unique<SocketListener>(fd, path, made.st_ino, wake[0], wake[1]);
}

std::unique_ptr<AdminConnection> connectToAdmin(const std::string& /*serverName*/,
                                                const std::string& recordName, bool& refused,
                                                std::string& error) {
  refused = false;
  const std::string path = socketPath(recordName);
  sockaddr_un address{};
  if (!socketAddress(path, address)) {
    error = "the path " + path + " is too long for a local socket";
    return nullptr;
  }
  // The socket's name lies in the state directory, which the server's user may write,
  // and vornctl runs as root: it connects to the socket found at that name, never
  // through a link put there to another program's socket. Connecting through
  // /proc/self/fd to the name opened without following links does that; where /proc
  // is not there, the name's kind is checked just before.
  const int node = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  if (node < 0 || ::fstat(node, &status) != 0) {
    const int failure = errno;
    refused = failure == EACCES || failure == EPERM;
    error = systemError("open", path, failure);
    if (node >= 0) ::close(node);
    return nullptr;
  }
  if (!S_ISSOCK(status.st_mode)) {
    error = path + " is not a socket, so it is not connected to";
    ::close(node);
    return nullptr;
  }
  const std::string throughNode = "/proc/self/fd/" + std::to_string(node);
  if (::access(throughNode.c_str(), F_OK) == 0) socketAddress(throughNode, address);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = systemError("socket", path, errno);
    ::close(node);
    return nullptr;
  }
  int result = 0;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  ::close(node);
  if (result != 0) {
    const int failure = errno;
    refused = failure == EACCES || failure == EPERM;
    error = systemError("connect", path, failure);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<SocketConnection>(fd, true, "server");
}

}  // namespace platform
