// vornctl's side of the administrator's channel: finds the server that runs on this
// computer's state (the same record vornctl would otherwise read) and exchanges one
// request and its answer with it, as JSON lines.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace platform {
class AdminConnection;
}

namespace vornctl {

class ServerChannel {
 public:
  enum class Reach { connected, noServer, refused };

  // Connects to the channel of the server on this computer's state.
  ServerChannel();
  ~ServerChannel();

  Reach reach() const { return reach_; }
  // Why it is not connected, for the operator.
  const std::string& error() const { return error_; }

  // Sends `request` and returns the answer, or nothing (with error() set) when the
  // server did not answer in time or its answer was not a JSON object.
  std::optional<nlohmann::json> ask(const nlohmann::json& request);

 private:
  std::unique_ptr<platform::AdminConnection> connection_;
  Reach reach_ = Reach::noServer;
  std::string error_;
};

}  // namespace vornctl
