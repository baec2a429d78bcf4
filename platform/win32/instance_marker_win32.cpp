// Windows instance marker: a named mutex. The kernel keeps a named object alive while
// any process holds a handle to it, and releases it when the last holder ends in any
// way, so a crashed server never leaves a stale marker behind.
#include "platform/instance_marker.h"

#include "platform/win32/win32_handles.h"

namespace platform {

// Records live in the machine's one HKEY_LOCAL_MACHINE, the same for every session and
// user, so the marker is machine-wide and named after the server alone.
bool claimInstanceMarker(const std::string& serverName, const std::string& /*recordName*/) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = nullptr;  // the default security of the creator
  attributes.bInheritHandle = FALSE;          // child processes must not keep it alive

  // The Global namespace lets a console instance and a service in another session
  // see each other.
  const std::string name = "Global\\" + serverName;
  const HANDLE marker = CreateMutexExA(&attributes, name.c_str(), 0, MUTEX_ALL_ACCESS);
  if (marker == nullptr) return true;
  // The handle is deliberately never closed: holding it is what keeps the marker for
  // the rest of the process. Opening an existing mutex also succeeds, and then says so
  // through the last error.
  return GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace platform
