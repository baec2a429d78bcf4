// vorn_marker_probe: plays a running server for the tests. It claims the machine-wide
// instance marker as the server does when it starts, says on standard output whether
// it got it ("claimed") or another process holds it ("taken"), and keeps it until its
// standard input ends. Exit status 0 when it held the marker, 1 when not. The tests ask
// this program instead of claiming the marker themselves, because whoever claims it
// keeps it for the rest of its life.
#include <iostream>
#include <string>

#include "app/instance.h"

int main() {
  const bool claimed = !isAlreadyRunning();
  std::cout << (claimed ? "claimed" : "taken") << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return claimed ? 0 : 1;
}
