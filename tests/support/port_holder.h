// Another program's listening socket, for tests of a server that finds its port or
// address taken: it listens on `address`:`port` for as long as the object lives. Close-
// on-exec, so that no program the test starts inherits it. POSIX only.
#pragma once

class PortHolder {
 public:
  PortHolder(const char* address, int port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  // Whether it listens (the port could be bound).
  bool listening() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
