// Running headless Chromium for the reliability tests.
#include "tests/reliability/chromium.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/spawned_program.h"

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

}  // namespace

// Tries /usr/bin/chromium first, then each PATH folder in order, returning the first executable
// "chromium" found.
std::optional<std::string> chromiumPath() {
  if (::access("/usr/bin/chromium", X_OK) == 0) return std::string("/usr/bin/chromium");
  if (const char* path = std::getenv("PATH")) {
    std::string folders = path;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = folders.find(':', start);
      // When no ':' remains, end is npos and substr takes the rest of the string; for PATH "/a:/b"
      // the candidates are "/a/chromium" and then "/b/chromium".
      const std::string candidate = folders.substr(start, end - start) + "/chromium";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      // The last folder has been tried, so the search stops instead of wrapping around.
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
  // mkdtemp rewrites the XXXXXX in place, so folder then holds the real name that remove_all
  // deletes later.
  if (::mkdtemp(folder.data()) == nullptr) {
    run.errors = "cannot make a vorn::profile folder";
    // In this case finished stays false, exitCode stays -1 and seconds stays 0.
    return run;
  }
  // The argument order is the quiet flags, then the profile, then the caller's arguments, with the
  // url last.
  std::vector<std::string> words(std::begin(quietArguments), std::end(quietArguments));
  words.push_back("--user-data-dir=" + folder + "/profile");
  words.insert(words.end(), arguments.begin(), arguments.end());
  words.push_back(url);
  SpawnedProgram::Launch launch(chromium, words);
  launch.streams = SpawnedProgram::Streams::apart;
  // So that the time limit, and the end of the browser, end its helper processes too.
  launch.ownProcessGroup = true;
  const Clock::time_point start = Clock::now();
  {
    // The inner scope ends browser before the elapsed time is read and before the profile folder
    // is removed.
    SpawnedProgram browser(launch);
    if (browser.started()) {
      browser.closeInput();
      const std::optional<int> exitCode = browser.waitForExit(timeLimit);
      run.finished = exitCode.has_value();
      // A run that hit the time limit reports -1, the same as the default.
      run.exitCode = exitCode.value_or(-1);
      run.output = browser.output();
      run.errors = browser.errors();
    } else {
      run.errors = "cannot start " + chromium;
    }
  }
  // The elapsed time is also measured when the start failed.
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::error_code ignored;
  // A removal error is ignored, so the run's result is returned either way.
  std::filesystem::remove_all(folder, ignored);
  return run;
}

}  // namespace rel
