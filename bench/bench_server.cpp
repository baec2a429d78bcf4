// The VORN server as the benchmarks see it: the real Data and web server in one
// process, listening on 127.0.0.1 at a port the OS picks, with its record in a fresh
// temporary state directory. The driver steers it through standard input and reads
// its answers on standard error; standard output carries the server's own log, as in
// a console session.
//
//   vorn-bench-server STATE_PARENT     (STATE_PARENT: where the state directory goes)
//   answers "port P" once serving
//   "fill N"  -> replaces the table with N leases, saves the record, writes one encoded
//                renewal text per lease to a file, answers "filled N PATH"
//   "exit" or end of input -> stops the server and removes the state directory
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "bench/lease_table.h"
#include "bench/listening_port.h"
#include "bench/state_directory.h"
#include "http/web_server.h"
#include "platform/clock.h"
#include "state/data.h"
#include "state/profile.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vorn-bench-server STATE_PARENT" << std::endl;
    return 2;
  }
  std::unique_ptr<bench::StateDirectory> stateDirectory;
  try {
    stateDirectory = std::make_unique<bench::StateDirectory>(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "error " << e.what() << std::endl;
    return 1;
  }
  const std::string renewalsPath = stateDirectory->path() + "/renewals.txt";

  int status = 0;
  {
    initProfile();
    Data data("VORN Bench Server", "");
    // Large enough that no grant of the benchmark ever finds the pool empty.
    data.tokenCount = 2000000000;
    data.port = 0;
    data.listenAddress = "127.0.0.1";
    data.saveState();

    std::unique_ptr<vorn::web_server> server = data.startServer();
    if (!server) {
      std::cerr << "error the server did not start" << std::endl;
      status = 1;
    } else {
      std::cerr << "port " << bench::listeningPort(*server) << std::endl;
      std::string command;
      while (std::getline(std::cin, command) && command != "exit") {
        if (command.rfind("fill ", 0) == 0) {
          const auto count = static_cast<std::uint32_t>(std::strtoul(command.c_str() + 5, nullptr, 10));
          bench::fillLeases(data, count, platform::currentTime());
          const bool saved = data.saveState();
          std::ofstream out(renewalsPath, std::ios::trunc);
          for (const std::string& text : bench::encodedRenewals(data)) out << text << '\n';
          out.close();
          if (saved && out) {
            std::cerr << "filled " << count << ' ' << renewalsPath << std::endl;
          } else {
            std::cerr << "error the table of " << count << " could not be saved" << std::endl;
          }
        } else {
          std::cerr << "error unknown command: " << command << std::endl;
        }
      }
      server.reset();
    }
  }
  return status;
}
