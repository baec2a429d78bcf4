// The exit statuses of the server program, one set for both run modes (for the service
// on POSIX, where systemd reads them; a Windows service reports through the service
// manager instead). A script or a supervisor tells from them whether the server served.
#pragma once

#include <cstdint>

enum ExitStatus : std::int32_t {
  // Served until it was stopped or uninstalled.
  exitServed = 0,
  // Did not serve, or ended without its work done: settings unusable or never
  // completed, the web server could not listen, a stop request came before it served,
  // the last save or the uninstall failed, or an unexpected error.
  exitNotServing = 1,
  // This computer forbids it to run: another server runs on its state, or that cannot
  // be told; a server already answers at its address; its state cannot be read or
  // written.
  exitForbidden = 10,
};
