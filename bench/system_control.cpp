// Linux process, socket and /proc handling for the benchmark driver.
#include "bench/system_control.h"

#include <sys/sysmacros.h>

#include <sys/stat.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

// Makes two close-on-exec pipes, one for the child's standard input and one for its standard
// error, then forks. In the child, dup2 gives descriptors 0 and 2 copies without close-on-exec, so
// only those survive execvp while the original pipe ends close. Exit status 127 marks a failed
// exec.
LineDrivenProcess::LineDrivenProcess(const std::vector<std::string>& arguments) {
  int in[2];
  int err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // argv is built before the fork. It points into `arguments`, which outlive the exec, and ends
  // with the null that execvp requires.
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(in[0], 0);
    ::dup2(devNull, 1);
    ::dup2(err[1], 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  // Closing the child's ends in the parent lets readLine see end-of-file once the child exits. It
  // also lets the child see end-of-file on its input once input_ is closed.
  input_ = in[1];
  errors_ = err[0];
}

// Closing input_ first is the stop signal. The child is then polled every 20 ms for up to ten
// seconds before SIGKILL and a blocking wait.
LineDrivenProcess::~LineDrivenProcess() {
  if (input_ >= 0) ::close(input_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // errors_ stays open until the child is gone, so the child's last writes to standard error still
  // find a reader.
  if (errors_ >= 0) ::close(errors_);
}

void LineDrivenProcess::sendLine(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to the child process");
  }
}

// A complete line already in pending_ is served before reading more, since one read may bring
// several lines or part of one. For example, with pending_ "a\nb" the call returns "a" and keeps
// "b". The deadline is fixed at entry, so all polls together wait at most timeoutMs.
std::string LineDrivenProcess::readLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than 1 ms left truncates to 0 and counts as expired; a partial line stays in pending_
    // for the next call.
    if (left.count() <= 0) return "";
    pollfd p{errors_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(errors_, buffer, sizeof buffer);
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

// rfind(..., 0) is a prefix test on "field:". From "VmRSS:   1234 kB" it parses 1234 and ignores
// "kB". -1 means the file was unreadable or had no such line.
long statusKilobytes(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream values(line.substr(field.size() + 1));
      long value = -1;
      values >> value;
      return value;
    }
  }
  return -1;
}

// The "Threads:" line holds a plain count, which the same parser reads.
long threadCount(int pid) { return statusKilobytes(pid, "Threads"); }

// Connects are non-blocking: an immediate success counts at once and EINPROGRESS goes to
// `waiting`. Other failures are kept for closing but never counted. A failed socket() stops
// opening more, for example at the open-file limit.
IdleConnections::IdleConnections(int port, int count) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> waiting;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockets_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ++established_;
    } else if (errno == EINPROGRESS) {
      waiting.push_back({fd, POLLOUT, 0});
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Each round of at most 100 ms checks SO_ERROR on the sockets that signalled and drops them
  // either way. The others are carried over with cleared revents until five seconds pass.
  while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    std::vector<pollfd> still;
    for (const pollfd& p : waiting) {
      if (p.revents == 0) {
        still.push_back({p.fd, POLLOUT, 0});
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) ++established_;
    }
    waiting.swap(still);
  }
}

IdleConnections::~IdleConnections() {
  for (int fd : sockets_) ::close(fd);
}

// Only the soft limit moves; any failure is ignored. IdleConnections can open at most this many
// sockets.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string ownDirectory() {
  char path[4096];
  // readlink does not add a terminating null, so the text is built from its returned length n.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string text(path, static_cast<size_t>(n));
  return text.substr(0, text.rfind('/'));
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first;
}

}  // namespace bench

namespace bench {

// The device numbers of the filesystem holding `path` are matched against each diskstats line. A
// tmpfs matches none.
long diskBusyMilliseconds(const std::string& path) {
  struct stat where{};
  if (::stat(path.c_str(), &where) != 0) return -1;
  std::ifstream stats("/proc/diskstats");
  std::string line;
  while (std::getline(stats, line)) {
    std::istringstream in(line);
    unsigned major = 0, minor = 0;
    std::string name;
    in >> major >> minor >> name;
    if (major != ::major(where.st_dev) || minor != ::minor(where.st_dev)) continue;
    // After the name: reads, merged, sectors, ms; writes, merged, sectors, ms; in
    // flight; then the milliseconds spent doing I/O.
    long value = 0;
    // The loop stops after ten values, so value is the tenth. If a line has fewer, the stream
    // fails and the result is -1.
    for (int field = 0; field < 10 && in >> value; ++field) {
    }
    return in ? value : -1;
  }
  return -1;
}

}  // namespace bench
