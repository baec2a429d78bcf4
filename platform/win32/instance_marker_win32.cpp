// Windows instance marker: a named mutex. The kernel keeps a named object alive while
// any process holds a handle to it, and releases it when the last holder ends in any
// way, so a crashed server never leaves a stale marker behind.
//
// Anyone may create a mutex of any name, also before the server starts. A mutex of the
// marker's name counts as a server that runs only when SYSTEM or the Administrators own
// it (or this account: platform/win32/object_owner.h); one that somebody else made keeps
// the server from starting all the same, as it cannot take the name, but says so and
// names that account instead of claiming that a server runs. The marker itself lets
// SYSTEM and the Administrators in, and nobody else.
#include "platform/instance_marker.h"

#include "platform/win32/object_owner.h"
#include "platform/win32/win32_handles.h"

namespace platform {
namespace {

std::string systemText(DWORD code) {
  char text[512] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message + " (error " + std::to_string(code) + ")";
}

MarkerClaim failure(const char* call, const std::string& name, DWORD code) {
  MarkerClaim claim;
  claim.outcome = MarkerClaim::Outcome::failed;
  claim.error = std::string(call) + " " + name + ": " + systemText(code);
  claim.accessDenied = code == ERROR_ACCESS_DENIED;
  return claim;
}

// What an existing mutex of the marker's name means, by its owner.
MarkerClaim judgeExisting(HANDLE existing, const std::string& name) {
  const win32::ObjectOwner owner = win32::ownerOf(existing, SE_KERNEL_OBJECT);
  if (!owner.read) return failure("GetSecurityInfo", name, owner.error);
  if (owner.trusted) return MarkerClaim{MarkerClaim::Outcome::held, "", false};
  MarkerClaim claim;
  claim.outcome = MarkerClaim::Outcome::failed;
  claim.error = name + " was made by " + owner.account +
                ", neither SYSTEM nor an administrator: not a VORN server, but a program that "
                "holds the server's name; end it (or sign that user out) and start again";
  return claim;
}

}  // namespace

// Records live in the machine's one HKEY_LOCAL_MACHINE, the same for every session and
// user, so the marker is machine-wide and named after the server alone.
MarkerClaim claimInstanceMarker(const std::string& serverName, const std::string& /*recordName*/) {
  // The Global namespace lets a console instance and a service in another session
  // see each other.
  const std::string name = "Global\\" + serverName;
  const win32::LocalMemory access = win32::securityDescriptor(win32::adminsOnlyObjectAccess);
  if (!access) {
    return failure("ConvertStringSecurityDescriptorToSecurityDescriptorA",
                   win32::adminsOnlyObjectAccess, GetLastError());
  }
  // Not inherited: child processes must not keep the marker alive.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, access.get(), FALSE};
  win32::KernelObject marker(CreateMutexExA(&attributes, name.c_str(), 0, MUTEX_ALL_ACCESS));
  if (!marker) {
    const DWORD error = GetLastError();
    // Refused: a mutex of that name exists that this account may not open in full, or
    // this account may not create one in the Global namespace. The first is examined.
    if (error == ERROR_ACCESS_DENIED) {
      const win32::KernelObject existing(OpenMutexA(READ_CONTROL | SYNCHRONIZE, FALSE, name.c_str()));
      if (existing) return judgeExisting(existing.get(), name);
      // The marker lets every administrator examine it: a mutex that even this is
      // refused is not one, or this account is no administrator.
      return failure("OpenMutexA", name, GetLastError());
    }
    return failure("CreateMutexExA", name, error);
  }
  // Opening an existing mutex also succeeds, and then says so through the last error.
  if (GetLastError() == ERROR_ALREADY_EXISTS) return judgeExisting(marker.get(), name);
  // Deliberately never closed: holding the handle is what keeps the marker for the rest
  // of the process.
  marker.release();
  return MarkerClaim{MarkerClaim::Outcome::claimed, "", false};
}

}  // namespace platform
