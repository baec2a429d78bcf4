#include "app/console_session.h"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <vector>

#include <dlib/error.h>

#include "app/administration.h"
#include "app/exit_status.h"
#include "app/fixed_texts.h"
#include "app/instance.h"
#include "http/server_start.h"
#include "log/log.h"
#include "output/start_screen.h"
#include "platform/console.h"
#include "platform/record_store.h"
#include "platform/stop_request.h"
#include "state/data.h"
#include "tokens/token_table.h"

namespace {

constexpr int normalColour = 15;
constexpr int promptColour = 14;
constexpr int errorColour = 12;

using Lines = std::vector<std::string>;

// Lets the operator read the last messages before the window closes.
void endSession() { platform::pauseConsole(pauseCommand); }

// Writes `lines` to standard error too, for whoever runs the program from a script or
// under a supervisor; not where standard error is the console the lines are shown on.
void alsoToStandardError(const Lines& lines) {
  if (platform::errorsShareTheConsole()) return;
  for (const std::string& line : lines) std::cerr << line << '\n';
  std::cerr.flush();
}

// A message that ends the session: its first line in red, the others (advice) in the
// normal colour, on the console and on standard error.
void showFatal(const Lines& lines) {
  std::cout << std::endl;
  platform::setConsoleColour(errorColour);
  std::cout << lines.front() << std::endl;
  platform::setConsoleColour(normalColour);
  for (std::size_t i = 1; i < lines.size(); ++i) std::cout << lines[i] << std::endl;
  alsoToStandardError(lines);
}

// Shows `lines` as a session-ending failure, lets the operator read them, and returns
// `status` for the process to end with.
int fail(const Lines& lines, ExitStatus status) {
  showFatal(lines);
  endSession();
  return status;
}

// `message`, ": " and the system's account of a failure, with the advice to run as an
// administrator when the system refused for want of rights, and only then.
Lines systemFailure(const char* message, const std::string& error, bool accessDenied) {
  Lines lines{std::string(message) + ": " + error};
  if (accessDenied) lines.emplace_back(adminRightsHintText);
  return lines;
}

// Shows `prompt`, reads the answer.
platform::InputLine ask(const char* prompt, std::string& answer) {
  platform::setConsoleColour(promptColour);
  std::cout << prompt << std::endl << promptMarkerText << std::flush;
  const platform::InputLine input = platform::readInputLine(answer);
  platform::setConsoleColour(normalColour);
  std::cout << std::endl;
  return input;
}

bool isUsablePort(int port) { return port >= 1 && port <= 65535 && Data::isPortAllowed(port); }

// Asks until an allowed port in range is stored. Returns `read` once it is, or why
// asking stopped.
platform::InputLine askForPort(Data& data, vorn::TokenTable& table) {
  while (!isUsablePort(data.port)) {
    std::string answer;
    const platform::InputLine input = ask(portPromptText, answer);
    if (input != platform::InputLine::read) return input;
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
  return platform::InputLine::read;
}

// Asks until a valid listening address is stored. Returns `read` once it is, or why
// asking stopped.
platform::InputLine askForAddress(Data& data, vorn::TokenTable& table) {
  while (!Data::isListenAddressValid(data.listenAddress)) {
    std::string answer;
    const platform::InputLine input = ask(addressPromptText, answer);
    if (input != platform::InputLine::read) return input;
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
  return platform::InputLine::read;
}

std::string lowerCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Stops the server and the administrator's side of it, and writes the whole state as
// one record, which a stop request leaves for the next start.
int stopServing(vorn::TokenTable& table, std::unique_ptr<vorn::Administration> administration,
                std::unique_ptr<vorn::web_server> server, const Data& data) {
  administration.reset();
  server.reset();
  // The record alone then holds the whole state, with an empty journal after it.
  if (!table.saveState()) {
    // Every change that was acknowledged is in the record and the journal before it.
    showFatal({std::string(stoppedUnsavedText) + ": " + data.store().lastError()});
    return exitNotServing;
  }
  std::cout << stoppedText << std::endl;
  return exitServed;
}

// The command menu. Returns once the operator has uninstalled, or a stop request came
// (also after the input ended); the server is stopped either way.
int serveMenu(Data& data, vorn::TokenTable& table, std::unique_ptr<vorn::web_server> server) {
  auto administration = std::make_unique<vorn::Administration>(data, table, *server, sharedLog);
  for (;;) {
    std::cout << commandsHeaderText << std::endl;
    std::cout << " " << uninstallCommand << ": uninstall VORN from this computer" << std::endl;
    platform::setConsoleColour(promptColour);
    std::cout << promptMarkerText << std::flush;
    std::string command;
    const platform::InputLine input = platform::readInputLine(command);
    platform::setConsoleColour(normalColour);
    switch (input) {
      case platform::InputLine::read:
        break;
      case platform::InputLine::ended:
        // No terminal (a supervisor, a container): serve until asked to stop.
        std::cout << std::endl << "Input has ended; serving until stopped." << std::endl;
        platform::waitForStopRequest();
        return stopServing(table, std::move(administration), std::move(server), data);
      case platform::InputLine::stopRequested:
        // After the "^C" that a terminal shows behind the prompt.
        std::cout << std::endl;
        return stopServing(table, std::move(administration), std::move(server), data);
    }
    if (lowerCased(command) == uninstallCommand) {
      administration.reset();
      server.reset();
      const bool deleted = data.deleteState();
      std::cout << (deleted ? " succeded." : " failed.") << std::endl;
      endSession();
      return deleted ? exitServed : exitNotServing;
    }
    std::cout << " unknown command" << std::endl;
  }
}

int runChecked(Data& data, vorn::TokenTable& table) {
  platform::setConsoleColour(normalColour);
  // From here on Ctrl+C and a termination request end the session cleanly, wherever it
  // is: a prompt stops asking, a running server is stopped and its state saved.
  platform::catchStopRequests();
  const platform::MarkerClaim claim = isAlreadyRunning();
  if (claim.outcome == platform::MarkerClaim::Outcome::held) {
    return fail({alreadyRunningText}, exitForbidden);
  }
  if (claim.outcome == platform::MarkerClaim::Outcome::failed) {
    return fail(systemFailure(instanceUnknownText, claim.error, claim.accessDenied), exitForbidden);
  }
  if (Data::isAddressInUse(data.port, data.listenAddress)) {
    return fail({addressInUseText}, exitForbidden);
  }
  if (!data.readFailure().empty()) {
    return fail(
        systemFailure(stateUnreadableText, data.readFailure(), data.readFailureIsAccessDenied()),
        exitForbidden);
  }
  if (!table.saveState()) {
    const platform::RecordStore& store = data.store();
    return fail(systemFailure(saveFailedText, store.lastError(), store.lastErrorIsAccessDenied()),
                exitForbidden);
  }
  if (const std::string copy = data.damagedRecordCopy(); !copy.empty()) {
    sharedLog.warn(damagedRecordFormat, data.recordDamage().c_str(), copy.c_str());
  }
  platform::InputLine settled = askForPort(data, table);
  if (settled == platform::InputLine::read) settled = askForAddress(data, table);
  if (settled == platform::InputLine::ended) return fail({inputEndedText}, exitNotServing);
  if (settled == platform::InputLine::stopRequested) {
    std::cout << stoppedBeforeServingText << std::endl;
    alsoToStandardError({stoppedBeforeServingText});
    return exitNotServing;
  }
  std::unique_ptr<vorn::web_server> server;
  try {
    server = vorn::launchServer(data, table);
  } catch (const dlib::socket_error& e) {
    // The next start asks for port and address again; the pool, the other settings
    // and the leases stay.
    table.changeSettings([](Data& settings) {
      settings.port = -1;
      settings.listenAddress.clear();
    });
    return fail({startFailedText, e.what(), startFailedTailText}, exitNotServing);
  }
  showStartScreen(data);
  return serveMenu(data, table, std::move(server));
}

}  // namespace

int runConsole(Data& data, vorn::TokenTable& table) {
  try {
    return runChecked(data, table);
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    alsoToStandardError({e.what()});
    return exitNotServing;
  }
}
