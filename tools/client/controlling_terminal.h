// The controlling terminal of vorn-client, through which the command of exec becomes the
// terminal's foreground job while it runs, as a shell makes the jobs it starts. A
// process that has no controlling terminal (a service, a job of cron, a container
// without a terminal) has no job control either; the object then stays closed.
//
// While the object lives, the thread that made it blocks SIGTTOU, and threads started
// from it meanwhile inherit that: vorn-client, though no longer in the terminal's
// foreground, can then take the foreground back and write its reports to the terminal
// without being stopped for it. POSIX only.
//
// Threads: made, used and destroyed on one thread.
#pragma once

namespace vorn::client {

class ControllingTerminal {
 public:
  ControllingTerminal();
  ~ControllingTerminal();
  ControllingTerminal(const ControllingTerminal&) = delete;
  ControllingTerminal& operator=(const ControllingTerminal&) = delete;

  bool isOpen() const { return descriptor_ >= 0; }
  // The open terminal, for a child to take the foreground with; -1 when closed.
  int descriptor() const { return descriptor_; }

  // The process group in the terminal's foreground; -1 when closed or unknown.
  int foregroundGroup() const;
  // Whether it is this process's group.
  bool inForeground() const;
  // Puts process group `group` in the foreground. Returns false when it could not.
  bool giveTo(int group);
  // Puts this process's group back in the foreground.
  bool takeBack();

 private:
  int descriptor_ = -1;
  bool unblockOnClose_ = false;
};

}  // namespace vorn::client
