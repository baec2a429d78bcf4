// Windows instance marker: a named mutex. The kernel keeps a named object alive while
// any process holds a handle to it, and releases it when the last holder ends in any
// way, so a crashed server never leaves a stale marker behind.
#include "platform/instance_marker.h"

#include "platform/win32/win32_handles.h"

namespace platform {
namespace {

MarkerClaim failure(const char* call, const std::string& name, DWORD code) {
  char text[512] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  MarkerClaim claim;
  claim.outcome = MarkerClaim::Outcome::failed;
  claim.error =
      std::string(call) + " " + name + ": " + message + " (error " + std::to_string(code) + ")";
  claim.accessDenied = code == ERROR_ACCESS_DENIED;
  return claim;
}

}  // namespace

// Records live in the machine's one HKEY_LOCAL_MACHINE, the same for every session and
// user, so the marker is machine-wide and named after the server alone.
MarkerClaim claimInstanceMarker(const std::string& serverName, const std::string& /*recordName*/) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = nullptr;  // the default security of the creator
  attributes.bInheritHandle = FALSE;          // child processes must not keep it alive

  // The Global namespace lets a console instance and a service in another session
  // see each other.
  const std::string name = "Global\\" + serverName;
  const HANDLE marker = CreateMutexExA(&attributes, name.c_str(), 0, MUTEX_ALL_ACCESS);
  if (marker == nullptr) {
    const DWORD error = GetLastError();
    // Refused: either a mutex of that name exists that this user may not open in full
    // (a server of another account holds it), or this user may not create one in the
    // Global namespace. Only a mutex that can be seen tells the two apart.
    if (error == ERROR_ACCESS_DENIED) {
      const win32::KernelObject existing(OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()));
      if (existing || GetLastError() == ERROR_ACCESS_DENIED) {
        return MarkerClaim{MarkerClaim::Outcome::held, "", false};
      }
    }
    return failure("CreateMutexExA", name, error);
  }
  // The handle is deliberately never closed: holding it is what keeps the marker for
  // the rest of the process. Opening an existing mutex also succeeds, and then says so
  // through the last error.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    return MarkerClaim{MarkerClaim::Outcome::held, "", false};
  }
  return MarkerClaim{MarkerClaim::Outcome::claimed, "", false};
}

}  // namespace platform
