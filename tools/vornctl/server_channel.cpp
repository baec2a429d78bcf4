/*
 * Connects to the server's administrator channel once, at construction, and records whether it
 * connected, was refused, or found no server. Each ask() writes the request as one JSON line, then
 * reads until a newline arrives, with one time limit shared by all the reads. It parses only the
 * first line and returns it only if it is a JSON object. Every failure sets error_ and returns
 * nothing.
 */
#include "tools/vornctl/server_channel.h"

#include <chrono>

#include "admin/state_view.h"
#include "app/fixed_texts.h"
#include "log/service_name.h"
#include "platform/admin_channel.h"
#include "state/data.h"

namespace vornctl {
namespace {

using namespace std::chrono_literals;

// A server answers at once; a save under way may take a moment.
constexpr auto answerLimit = 30s;
// Metrics and a large table's leases are the longest answers.
constexpr std::size_t maxAnswerBytes = 256 * 1024 * 1024;

}  // namespace

ServerChannel::ServerChannel() {
  bool refused = false;
  // connectToAdmin sets refused itself; a null connection with refused still false means no server
  // answered at all.
  connection_ = platform::connectToAdmin(serviceName, Data::storeNameFor(storeBaseName), refused,
                                         error_);
  reach_ = connection_ ? Reach::connected : refused ? Reach::refused : Reach::noServer;
}

ServerChannel::~ServerChannel() = default;

std::optional<nlohmann::json> ServerChannel::ask(const nlohmann::json& request) {
  if (!connection_) return std::nullopt;
  if (!connection_->write(vorn::jsonLine(request) + "\n", answerLimit)) {
    error_ = "the server did not take the request";
    return std::nullopt;
  }
  // The deadline is fixed once, so many slow chunks cannot stretch the whole wait past
  // answerLimit.
  const auto deadline = std::chrono::steady_clock::now() + answerLimit;
  std::string answer;
  char buffer[65536];
  while (answer.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A time already run out becomes -1 without reading, so the loop reports a timeout. The size
    // check runs before appending, so the answer can pass maxAnswerBytes by at most one buffer
    // before the read gives up.
    const long got = left.count() > 0 ? connection_->read(buffer, sizeof buffer, left) : -1;
    if (got <= 0 || answer.size() > maxAnswerBytes) {
      error_ = got == 0 ? "the server closed the channel without an answer"
                        : "the server did not answer in time";
      return std::nullopt;
    }
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  // Any bytes after the first newline are dropped. Parsing without exceptions turns bad JSON into
  // a discarded value rather than throwing.
  nlohmann::json parsed = nlohmann::json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    error_ = "the server's answer is not a JSON object";
    return std::nullopt;
  }
  return parsed;
}

}  // namespace vornctl
