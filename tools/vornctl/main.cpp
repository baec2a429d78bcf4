// vornctl, the operator's tool for the state record of the VORN token server.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "log/visible_text.h"
#include "tools/vornctl/run.h"

int main(int argc, char* argv[]) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return vornctl::runVornctl(arguments, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "vornctl: " << vorn::visibleText(e.what()) << '\n';
    return vornctl::exitFailed;
  }
}
