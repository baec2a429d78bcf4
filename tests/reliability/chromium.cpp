// Running headless Chromium for the reliability tests.
#include "tests/reliability/chromium.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace rel {
namespace {

using Clock = std::chrono::steady_clock;

// Off: everything that talks to the network or changes the profile behind the test's
// back. The page itself comes from 127.0.0.1.
const char* const quietArguments[] = {
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-sync",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-extensions",
    "--disable-component-update",
    "--disable-default-apps",
    "--disable-domain-reliability",
    "--disable-client-side-phishing-detection",
    "--disable-breakpad",
    "--disable-crash-reporter",
    "--metrics-recording-only",
    "--no-pings",
    "--no-proxy-server",
    "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication",
    "--mute-audio",
    "--hide-scrollbars",
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<std::string> chromiumPath() {
  if (::access("/usr/bin/chromium", X_OK) == 0) return std::string("/usr/bin/chromium");
  if (const char* path = std::getenv("PATH")) {
    std::string folders = path;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = folders.find(':', start);
      const std::string candidate = folders.substr(start, end - start) + "/chromium";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return std::nullopt;
}

ChromiumRun runHeadlessChromium(const std::string& chromium, const std::string& url,
                                const std::vector<std::string>& arguments,
                                std::chrono::seconds timeLimit) {
  ChromiumRun run;
  std::string folder = std::filesystem::temp_directory_path().string() + "/vorn-chromium-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    run.errors = "cannot make a profile folder";
    return run;
  }
  const std::string outputPath = folder + "/stdout", errorPath = folder + "/stderr";
  std::vector<std::string> words{chromium};
  words.insert(words.end(), std::begin(quietArguments), std::end(quietArguments));
  words.push_back("--user-data-dir=" + folder + "/profile");
  words.insert(words.end(), arguments.begin(), arguments.end());
  words.push_back(url);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errors = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t parent = ::getpid();
  const Clock::time_point start = Clock::now();

  const pid_t pid = output < 0 || errors < 0 ? -1 : ::fork();
  if (pid == 0) {
    // A group of its own, so that the time limit ends its helper processes too.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int nothing = ::open("/dev/null", O_RDONLY);
    ::dup2(nothing, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(errors, STDERR_FILENO);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  if (output >= 0) ::close(output);
  if (errors >= 0) ::close(errors);
  if (pid > 0) {
    ::setpgid(pid, pid);  // also here: whichever of the two runs first
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        run.finished = true;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (done < 0 || Clock::now() - start > timeLimit) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever is left of the browser goes, the main process too when it overran.
    ::kill(-pid, SIGKILL);
    if (!run.finished) ::waitpid(pid, &status, 0);
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.output = readFile(outputPath);
  run.errors = readFile(errorPath);
  if (pid < 0) run.errors = "cannot start " + chromium;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return run;
}

}  // namespace rel
