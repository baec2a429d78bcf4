// vorn_client_signal_recorder: the command the tests of vorn-client exec run to see which
// signals reach a command, and who sent them. It writes one line when it starts, one
// for each SIGINT, SIGTERM and SIGCONT it receives, and ends with status 0 when its
// standard input ends:
//   recording, <place>
//   INT from <pid>            (0 when the kernel sent it, as for Ctrl+C at a terminal)
//   TERM from <pid>
//   CONT from <pid>, <place>
// where <place> tells whether its process group has the foreground of the terminal on
// its standard input: "foreground", "background", or "no terminal". With --place it
// writes only "<place>" and ends.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

struct Record {
  std::atomic<int> signal{0};  // 0 until the handler has filled the record
  std::atomic<pid_t> sender{0};
};
constexpr int maxRecords = 64;
Record records[maxRecords];
std::atomic<int> recordCount{0};

void record(int signal, siginfo_t* info, void*) {
  const int index = recordCount.fetch_add(1);
  if (index >= maxRecords) return;
  records[index].sender = info != nullptr ? info->si_pid : 0;
  records[index].signal = signal;
}

std::string place() {
  if (::isatty(STDIN_FILENO) != 1) return "no terminal";
  return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp() ? "foreground" : "background";
}

void say(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

const char* nameOf(int signal) {
  switch (signal) {
    case SIGINT: return "INT";
    case SIGTERM: return "TERM";
    case SIGCONT: return "CONT";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--place") == 0) {
    say(place());
    return 0;
  }
  // The signals stay blocked but while ppoll waits, so that none lands between a look
  // at the records and the wait.
  sigset_t recorded;
  sigemptyset(&recorded);
  for (int signal : {SIGINT, SIGTERM, SIGCONT}) sigaddset(&recorded, signal);
  sigprocmask(SIG_BLOCK, &recorded, nullptr);
  struct sigaction action {};
  action.sa_sigaction = record;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGCONT}) sigaction(signal, &action, nullptr);

  say("recording, " + place());
  sigset_t none;
  sigemptyset(&none);
  int written = 0;
  for (;;) {
    while (written < recordCount.load() && written < maxRecords &&
           records[written].signal.load() != 0) {
      const Record& next = records[written++];
      std::string line = std::string(nameOf(next.signal)) + " from " +
                         std::to_string(next.sender.load());
      if (next.signal == SIGCONT) line += ", " + place();
      say(line);
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::ppoll(&input, 1, nullptr, &none) < 0) continue;  // a signal came
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return 0;
  }
}
