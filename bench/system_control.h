// The few operating-system services the benchmark driver needs: running a server as
// a child process that it steers by lines of text, reading a process's memory and
// thread figures, holding many idle connections open, and raising its own open-file
// limit. Linux only, like the rest of the driver.
#pragma once

#include <string>
#include <vector>

namespace bench {

// A child process whose standard input the driver writes lines to and whose standard
// error it reads lines from; standard output goes to /dev/null. Ending the object
// closes the child's input, which tells it to stop, and waits for it (killing it if
// it has not stopped within ten seconds).
class LineDrivenProcess {
 public:
  explicit LineDrivenProcess(const std::vector<std::string>& arguments);
  ~LineDrivenProcess();
  LineDrivenProcess(const LineDrivenProcess&) = delete;
  LineDrivenProcess& operator=(const LineDrivenProcess&) = delete;

  int pid() const { return pid_; }
  void sendLine(const std::string& line);
  // The next line the child wrote to standard error, without its newline; "" when none
  // came within `timeoutMs` or the child closed it.
  std::string readLine(int timeoutMs);

 private:
  int pid_ = -1;
  int input_ = -1;
  int errors_ = -1;
  std::string pending_;
};

// A number of kB from /proc/PID/status ("VmHWM", "VmRSS"), or -1.
long statusKilobytes(int pid, const std::string& field);
// The number of threads of a process, or -1.
long threadCount(int pid);

// Milliseconds the block device that holds `path` has spent doing I/O since boot
// (/proc/diskstats), or -1 when `path` is on no block device (a tmpfs).
long diskBusyMilliseconds(const std::string& path);

// Connections to 127.0.0.1:port that send nothing; closed when the object ends.
class IdleConnections {
 public:
  // Opens up to `count` connections, giving up on those not established within a few
  // seconds.
  IdleConnections(int port, int count);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  int established() const { return established_; }

 private:
  std::vector<int> sockets_;
  int established_ = 0;
};

// Raises this process's open-file limit to its hard limit.
void raiseOpenFileLimit();

// The folder that holds this program.
std::string ownDirectory();

// The first figure of /proc/loadavg (the one-minute load average), or "".
std::string loadAverage();

}  // namespace bench
