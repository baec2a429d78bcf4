// vorn_marker_probe: plays a running server for the tests. It claims the machine-wide
// instance marker as the server does when it starts, says on standard output whether
// it got it ("claimed"), another process holds it ("taken"), or that cannot be told
// ("failed: " and why), and keeps it until its standard input ends. Exit status 0 when
// it held the marker, 1 when another process did, 2 when that could not be told. The
// tests ask this program instead of claiming the marker themselves, because whoever
// claims it keeps it for the rest of its life.
#include <iostream>
#include <string>

#include "app/instance.h"

int main() {
  const platform::MarkerClaim claim = isAlreadyRunning();
  using Outcome = platform::MarkerClaim::Outcome;
  switch (claim.outcome) {
    case Outcome::claimed: std::cout << "claimed" << std::endl; break;
    case Outcome::held: std::cout << "taken" << std::endl; break;
    case Outcome::failed: std::cout << "failed: " << claim.error << std::endl; break;
  }
  for (std::string line; std::getline(std::cin, line);) {
  }
  return claim.outcome == Outcome::claimed ? 0 : claim.outcome == Outcome::held ? 1 : 2;
}
