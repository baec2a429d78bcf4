#include "app/console_session.h"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "app/administration.h"
#include "app/fixed_texts.h"
#include "app/instance.h"
#include "http/server_start.h"
#include "log/log.h"
#include "output/start_screen.h"
#include "platform/console.h"
#include "platform/stop_request.h"
#include "state/data.h"
#include "tokens/token_table.h"

namespace {

constexpr int normalColour = 15;
constexpr int promptColour = 14;
constexpr int errorColour = 12;

// Lets the operator read the last messages before the window closes.
void endSession() { platform::pauseConsole(pauseCommand); }

void showFatal(const char* message) {
  std::cout << std::endl;
  platform::setConsoleColour(errorColour);
  std::cout << message << std::endl;
  platform::setConsoleColour(normalColour);
}

// Shows `prompt`, reads the answer. Returns false when the input has ended.
bool ask(const char* prompt, std::string& answer) {
  platform::setConsoleColour(promptColour);
  std::cout << prompt << std::endl << promptMarkerText << std::flush;
  const bool read = readLine(answer);
  platform::setConsoleColour(normalColour);
  std::cout << std::endl;
  return read;
}

bool isUsablePort(int port) { return port >= 1 && port <= 65535 && Data::isPortAllowed(port); }

// Asks until an allowed port in range is stored. Returns false when the input ended.
bool askForPort(Data& data, vorn::TokenTable& table) {
  while (!isUsablePort(data.port)) {
    std::string answer;
    if (!ask(portPromptText, answer)) return false;
    const int port = std::atoi(answer.c_str());
    if (!Data::isPortAllowed(port)) {
      std::cout << portBlockedText << std::endl;
    } else if (port < 1 || port > 65535) {
      std::cout << portRangeText << std::endl;
    } else {
      data.port = port;
      table.saveState();  // a failure here shows at the next start; the value is used now
    }
  }
  return true;
}

// Asks until a valid listening address is stored. Returns false when the input ended.
bool askForAddress(Data& data, vorn::TokenTable& table) {
  while (!Data::isListenAddressValid(data.listenAddress)) {
    std::string answer;
    if (!ask(addressPromptText, answer)) return false;
    if (answer.empty()) {
      data.listenAddress = anyAddressText;
      table.saveState();
    } else if (answer == anyAddressText || !Data::isListenAddressValid(answer)) {
      // Only the empty line selects all interfaces.
      std::cout << addressInvalidText << std::endl;
    } else {
      data.listenAddress = answer;
      table.saveState();
    }
  }
  return true;
}

std::string lowerCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The command menu. Returns once the operator has uninstalled, or the input has ended
// and a stop request arrived; the server is stopped either way.
void serveMenu(Data& data, vorn::TokenTable& table, std::unique_ptr<vorn::web_server> server) {
  auto administration = std::make_unique<vorn::Administration>(data, table, *server, sharedLog);
  for (;;) {
    std::cout << commandsHeaderText << std::endl;
    std::cout << " " << uninstallCommand << ": uninstall VORN from this computer" << std::endl;
    platform::setConsoleColour(promptColour);
    std::cout << promptMarkerText << std::flush;
    std::string command;
    const bool read = readLine(command);
    platform::setConsoleColour(normalColour);
    if (!read) {
      // No terminal (a supervisor, a container): serve until asked to stop, then stop
      // cleanly and keep the stored state for the next start.
      platform::catchStopRequests();
      std::cout << std::endl << "Input has ended; serving until stopped." << std::endl;
      platform::waitForStopRequest();
      administration.reset();
      server.reset();
      // The record alone then holds the whole state, with an empty journal after it.
      table.saveState();
      std::cout << "Server stopped." << std::endl;
      return;
    }
    if (lowerCased(command) == uninstallCommand) {
      administration.reset();
      server.reset();
      std::cout << (data.deleteState() ? " succeded." : " failed.") << std::endl;
      endSession();
      return;
    }
    std::cout << " unknown command" << std::endl;
  }
}

void runChecked(Data& data, vorn::TokenTable& table) {
  platform::setConsoleColour(normalColour);
  if (isAlreadyRunning()) {
    showFatal(alreadyRunningText);
    return endSession();
  }
  if (Data::isAddressInUse(data.port, data.listenAddress)) {
    showFatal(addressInUseText);
    return endSession();
  }
  if (!table.saveState()) {
    showFatal(saveFailedText);
    std::cout << saveFailedHintText << std::endl;
    return endSession();
  }
  if (!askForPort(data, table) || !askForAddress(data, table)) {
    showFatal(inputEndedText);
    return endSession();
  }
  std::unique_ptr<vorn::web_server> server = vorn::startServer(data, table);
  if (!server) {
    // The next start asks for port and address again; the pool, the other settings
    // and the leases stay.
    table.changeSettings([](Data& settings) {
      settings.port = -1;
      settings.listenAddress.clear();
    });
    return endSession();
  }
  showStartScreen(data);
  serveMenu(data, table, std::move(server));
}

}  // namespace

bool readLine(std::string& line) {
  line.clear();
  return static_cast<bool>(std::getline(std::cin, line));
}

void runConsole(Data& data, vorn::TokenTable& table) {
  try {
    runChecked(data, table);
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
  }
}
