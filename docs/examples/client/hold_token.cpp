// Holds a licence token for as long as the licensed work runs. The server's address is
// the first argument. Exits with 0 when the work is done (the token goes back as the
// holder goes), 1 when no token could be had.
#include <vorn/client.h>

#include <iostream>

int main(int argc, char** argv) {
  vorn::client::Server server;
  server.url = argc > 1 ? argv[1] : "http://tokens.example:8080";

  vorn::client::GrantRequest request;
  request.tokenId = "A1B2C3D4";
  request.login = "alice";
  request.computer = "PC7";
  request.appVersion = "7.1";

  vorn::client::LeaseHolder::Settings settings;  // renews every 300 s
  settings.onRenewal = [](const vorn::client::Result& result) {
    if (result.outcome != vorn::client::Outcome::ok) {
      std::cerr << "renewal failed: " << vorn::client::describe(result.outcome) << "\n";
    }
  };

  vorn::client::AcquireResult acquired;
  auto holder = vorn::client::LeaseHolder::acquire(server, request, settings, acquired);
  if (!holder) {
    std::cerr << "no token: " << vorn::client::describe(acquired.outcome) << " "
              << acquired.detail << "\n";
    return 1;
  }
  std::cout << "holding token " << holder->grant().tokenId << "\n";
  // ... the licensed work; the holder renews the lease meanwhile ...
  return 0;  // destroying the holder stops the renewals and hands the token back
}
