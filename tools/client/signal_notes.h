// Signals that vorn-client exec takes over while its command runs, noted for the thread
// that waits for the command. The handler does nothing but write each signal's number
// into a pipe; the waiting thread reads the numbers there and acts on them itself. So no
// handler ever signals another process: passing a signal on is ordered with the
// reaping of the command on one thread (see ChildProcess::wait). POSIX only.
//
// The pipe is made once and stays open for the life of the process: a handler that
// runs on another thread just as the object goes must never write into a descriptor
// that has been closed and given to something else.
//
// Threads: the handler is process-wide, so at most one SignalNotes may exist at a time.
// The signals may land on any thread; next() is for one thread.
#pragma once

#include <initializer_list>
#include <string>

namespace vorn::client {

class SignalNotes {
 public:
  // Takes `signals` over (at most 8) with the noting handler, after dropping notes left
  // from an earlier object. ready() tells whether it could; error() says why not.
  explicit SignalNotes(std::initializer_list<int> signals);
  // Gives the signals their previous handling back; notes not read yet are dropped.
  ~SignalNotes();
  SignalNotes(const SignalNotes&) = delete;
  SignalNotes& operator=(const SignalNotes&) = delete;

  bool ready() const { return readEnd_ >= 0; }
  const std::string& error() const { return error_; }

  // Waits for the next noted signal and returns its number, the oldest first; 0 when
  // there is none to wait for (not ready).
  int next();

 private:
  int readEnd_ = -1;
  int signals_[8] = {};
  int count_ = 0;
  std::string error_;
};

}  // namespace vorn::client
