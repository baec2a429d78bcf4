// The VORN server as the benchmarks see it: the real state, token table and web server
// in one process, listening on 127.0.0.1 at a port the OS picks, with its record in a
// fresh temporary state directory. The driver steers it through standard input and reads
// its answers on standard error; standard output carries the server's own log, as in
// a console session.
//
//   vorn-bench-server STATE_PARENT     (STATE_PARENT: where the state directory goes)
//   answers "port P" once serving
//   "fill N"  -> serves again, on the same port, from a record of N leases (as a
//                restart after N grants would), writes one encoded renewal text per
//                lease to a file, answers "filled N PATH LOAD_MS RSS_KB" (the time the
//                load took, and the resident memory once loaded)
//   "policy PATH" -> the seat policy in the file PATH applies from the next "fill"
//                ("policy none": no rule); answers "policy BYTES"
//   "stats"   -> answers "stats COMMITS CHANGES SNAPSHOTS FAILURES P50_US P99_US" for the
//                saves since the last "stats" or "fill"
//   "exit" or end of input -> stops the server and removes the state directory
#include <unistd.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "bench/lease_table.h"
#include "bench/state_directory.h"
#include "bench/serving_state.h"
#include "bench/system_control.h"
#include "platform/clock.h"
#include "platform/record_store.h"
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

  vorn::initProfile();
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  bench::ServingState serving(*store);
  if (!serving.start(0, {})) {
    std::cerr << "error the server did not start" << std::endl;
    return 1;
  }
  const int port = serving.port();
  std::cerr << "port " << port << std::endl;
  std::string command;
  while (std::getline(std::cin, command) && command != "exit") {
    if (command.rfind("fill ", 0) == 0) {
      const auto count = static_cast<std::uint32_t>(std::strtoul(command.c_str() + 5, nullptr, 10));
      bool written = false;
      {
        std::vector<vorn::TokenLease> leases = bench::benchLeases(count, platform::currentTime());
        if (!serving.start(port, leases)) {
          std::cerr << "error the table of " << count << " could not be saved and served" << std::endl;
          continue;
        }
        std::ofstream out(renewalsPath, std::ios::trunc);
        for (const std::string& text : bench::encodedRenewals(leases, serving.serverIdentifier())) {
          out << text << '\n';
        }
        out.close();
        written = static_cast<bool>(out);
      }
      // What the benchmark itself made is gone; the memory it freed goes back to the
      // system, so that the resident size is that of the loaded server.
      ::malloc_trim(0);
      if (written) {
        std::cerr << "filled " << count << ' ' << renewalsPath << ' ' << serving.loadMilliseconds()
                  << ' ' << bench::statusKilobytes(::getpid(), "VmRSS") << std::endl;
      } else {
        std::cerr << "error the renewals of " << count << " could not be written" << std::endl;
      }
    } else if (command.rfind("policy ", 0) == 0) {
      const std::string path = command.substr(7);
      std::string text;
      if (path != "none") {
        std::ifstream in(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
          std::cerr << "error the policy " << path << " could not be read" << std::endl;
          continue;
        }
      }
      std::cerr << "policy " << text.size() << std::endl;
      serving.usePolicy(std::move(text));
    } else if (command == "stats") {
      std::cerr << serving.statisticsLine() << std::endl;
    } else {
      std::cerr << "error unknown command: " << command << std::endl;
    }
  }
  return 0;
}
