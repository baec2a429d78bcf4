// Writing a whole buffer to a descriptor, through the short writes and interruptions
// that write() may return with. Threads: no state; callable from any thread.
#pragma once

#include <cerrno>
#include <string>
#include <unistd.h>

namespace platform {

// Writes every byte of `bytes` to `fd`. Returns false, with errno set, when a write fails.
inline bool writeAll(int fd, const std::string& bytes) {
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t put = ::write(fd, next, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += put;
    left -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace platform
