// Headless Chromium, as the reliability tests use it to load the status page the way an
// operator's browser does: one run per call, with a fresh profile in the temp folder
// that is removed afterwards, every feature that would reach beyond this machine
// turned off, and a time limit after which the browser and all its helper processes
// are killed. Any thread may call it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rel {

// Where Chromium is: /usr/bin/chromium (Debian's package; CI installs it through
// packaging/debian-packages.sh), else "chromium" on PATH. Nothing when neither exists.
std::optional<std::string> chromiumPath();

struct ChromiumRun {
  bool finished = false;  // ended by itself within the time limit
  int exitCode = -1;
  std::string output;     // standard output (--dump-dom writes the DOM there)
  std::string errors;     // standard error, for the failure message
  double seconds = 0;
};

// Runs `chromium` headless on `url` with `arguments` added (such as "--dump-dom" or
// "--screenshot=PATH"), for at most `timeLimit`.
ChromiumRun runHeadlessChromium(const std::string& chromium, const std::string& url,
                                const std::vector<std::string>& arguments,
                                std::chrono::seconds timeLimit);

}  // namespace rel
