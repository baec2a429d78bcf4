// The command that the Wine checks (packaging/windows/wine-programs.sh) run under
// vorn-client.exe exec:
//
//   exec-target GATE CODE [ARGUMENTS...]
//
// prints every argument it was given, GATE and CODE included, each between brackets on
// a line of its own, so that the command line's quoting shows; then waits until the
// file GATE exists, which lets the checks look at the server while the command runs,
// and exits with CODE. Gives up waiting after 60 seconds, with exit code 3.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("[%s]\n", argv[i]);
  std::fflush(stdout);
  if (argc < 3) return 2;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (std::FILE* gate = std::fopen(argv[1], "rb")) {
      std::fclose(gate);
      return std::atoi(argv[2]);
    }
    if (std::chrono::steady_clock::now() > giveUp) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
